// Decides whether APPIMAGE is this process's own image: the type-2 AppImage magic, and
// /proc/self/mountinfo read to match the file against the mount of APPDIR.
#include "platform/process/appimage.hpp"

#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quenzar::process {

namespace {

namespace fs = std::filesystem;

// "\040" and its kin, as the kernel writes a blank, tab, line feed or backslash of a path.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      bool octal = true;
      for (char c : digits) octal = octal && c >= '0' && c <= '7';
      if (octal) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto end = line.find(' ');
    if (end != 0) fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return fields;
}

bool parse_number(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  const auto fields = split_blanks(line);
  // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source
  if (fields.size() < 9) return std::nullopt;
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  const auto device = fields[2];
  const auto colon = device.find(':');
  if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), entry.major) ||
      !parse_number(device.substr(colon + 1), entry.minor))
    return std::nullopt;
  entry.mount_point = unescape_octal(fields[4]);
  entry.fs_type = unescape_octal(fields[dash + 1]);
  entry.source = unescape_octal(fields[dash + 2]);
  return entry;
}

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_fuse(std::string_view fs_type) { return fs_type == "fuse" || fs_type.starts_with("fuse."); }

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = parse_line(text.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

bool is_type2_appimage(const fs::path& file) {
  // Non-blocking: a FIFO named like an AppImage must not hold the caller up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::array<unsigned char, 11> head{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read_all = regular && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  ::close(fd);
  // Bytes 4 to 7 (class, byte order, version, ABI) may be anything.
  return read_all &&
         std::memcmp(head.data(),
                     "\x7f"
                     "ELF",
                     4) == 0 &&
         std::memcmp(head.data() + 8, "AI\x02", 3) == 0;
}

Result<std::string> own_appimage_checked() {
  const auto appimage = base::env_text("APPIMAGE");
  if (!appimage || appimage->empty()) return Error("APPIMAGE is not set");
  const auto appdir = base::env_text("APPDIR");
  if (!appdir || appdir->empty()) return Error("APPDIR is not set");
  if (!fs::path(*appimage).is_absolute()) return Error(fmt::format("APPIMAGE {} is not an absolute path", *appimage));
  std::error_code ec;
  const fs::path root = fs::canonical(*appdir, ec);
  if (ec) return Error(fmt::format("APPDIR {} cannot be found: {}", *appdir, ec.message()));
  // Everything lies inside "/": it says nothing about where we were mounted.
  if (root == root.root_path()) return Error("APPDIR is the root folder");
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("the running program cannot be found: {}", ec.message()));
  const auto rel = exe.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return Error(fmt::format("the running program {} does not lie inside APPDIR {}", exe.string(), root.string()));
  // The executable on the very file system mounted at APPDIR, not on one mounted below it.
  struct stat root_st {
  }, exe_st{};
  if (::stat(root.c_str(), &root_st) != 0 || ::stat(exe.c_str(), &exe_st) != 0 || root_st.st_dev != exe_st.st_dev)
    return Error(
        fmt::format("the running program does not lie on the file system mounted at APPDIR {}", root.string()));
  // The last entry for the place is the mount on top, the one whose device the folder shows.
  std::optional<MountEntry> mount;
  for (auto& entry : parse_mountinfo(read_mountinfo()))
    if (entry.mount_point == root.string() && makedev(entry.major, entry.minor) == root_st.st_dev)
      mount = std::move(entry);
  if (!mount) return Error(fmt::format("APPDIR {} is not a mount point: an extracted AppDir", root.string()));
  if (!is_fuse(mount->fs_type))
    return Error(fmt::format("APPDIR {} is a {} mount, not a mounted AppImage", root.string(), mount->fs_type));
  const fs::path image = fs::canonical(*appimage, ec);
  if (ec) return Error(fmt::format("APPIMAGE {} cannot be found: {}", *appimage, ec.message()));
  if (mount->source != image.string() && mount->source != image.filename().string())
    return Error(fmt::format("APPDIR {} was mounted from {}, not from APPIMAGE {}", root.string(), mount->source,
                             image.string()));
  if (!is_type2_appimage(image)) return Error(fmt::format("APPIMAGE {} is not an AppImage", image.string()));
  return *appimage;
}

std::optional<std::string> own_appimage() {
  auto checked = own_appimage_checked();
  if (!checked) return std::nullopt;
  return std::move(checked).value();
}

}  // namespace quenzar::process
