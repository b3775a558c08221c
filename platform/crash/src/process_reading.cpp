// Parses /proc/<pid>/maps into mappings and modules, finds the argument and environment ranges in
// its stat line, lists its threads, reads its memory and the build ids of its ELF modules.
#include "platform/crash/src/process_reading.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace quenzar::crash {

namespace {

// Turns what the kernel shows of a process under /proc into plain values. The mappings from
// parse_maps feed modules_from_maps, and a module's base is what build_id_at needs to find the ELF
// headers through ProcessMemory. The two range functions share stat_range, which takes its text
// from read_proc_file. A failed open or read gives an empty or shorter result instead of an error.
// Nothing here stops the process, so a caller that needs a steady picture must hold its threads
// first.
std::uint64_t hex(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

}  // namespace

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // start-end perms offset dev inode [path]
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    // A line with fewer than five fields is dropped, and parsing goes on with the next.
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    m.start = hex(std::string_view(range).substr(0, dash));
    m.end = hex(std::string_view(range).substr(dash + 1));
    m.offset = hex(offset);
    m.readable = !perms.empty() && perms[0] == 'r';
    // Decimal, unlike the addresses and the offset. Anonymous memory has inode 0, which
    // modules_from_maps uses to pass over it.
    std::from_chars(inode.data(), inode.data() + inode.size(), m.inode);
    std::string rest;
    // Takes the rest of the line, not one more field, so a path with spaces in it stays whole; the
    // padding before it is cut off below.
    std::getline(fields, rest);
    auto first = rest.find_first_not_of(' ');
    if (first != std::string::npos) m.path = rest.substr(first);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModuleSnapshot> modules_from_maps(const std::vector<Mapping>& maps) {
  std::vector<ModuleSnapshot> out;
  std::map<std::string, std::size_t> index;
  for (const auto& m : maps) {
    if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
    auto it = index.find(m.path);
    if (it == index.end()) {
      // Relies on the mappings coming in address order, as the kernel lists them: the offset 0
      // mapping has to be met before the file's others.
      if (m.offset != 0) continue;  // a data file mapped in part, not a loaded image
      index[m.path] = out.size();
      out.push_back({m.start, m.end - m.start, m.path, {}});
    } else {
      auto& mod = out[it->second];
      // Gaps count towards the size: mappings 0x1000-0x2000 and 0x5000-0x6000 of one file give
      // base 0x1000 and size 0x5000. The test keeps the unsigned subtraction from wrapping.
      if (m.end > mod.base) mod.size = std::max(mod.size, m.end - mod.base);
    }
  }
  return out;
}

namespace {

// Fields `first` and `first + 1` of /proc/<pid>/stat as a range.
std::optional<Range> stat_range(pid_t pid, int first) {
  std::string stat = read_proc_file(pid, "stat");
  // The name in parentheses may hold anything: count fields after the last ')' (field 2 ends there).
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1 ..." the stream starts at "S", which is field 3, hence the count from 3
  // below.
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  std::uint64_t start = 0, end = 0;
  for (int n = 3; in >> field; ++n) {
    if (n == first) start = std::strtoull(field.c_str(), nullptr, 10);
    if (n == first + 1) {
      end = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  // Also catches a line that ended too early, since both values then keep their initial zero.
  if (start == 0 || end <= start) return std::nullopt;  // zero: the kernel would not tell us
  return Range{start, end};
}

}  // namespace

std::optional<Range> environment_range(pid_t pid) { return stat_range(pid, 50); }

std::optional<Range> argument_range(pid_t pid) { return stat_range(pid, 48); }

std::string read_proc_file(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An error ends the loop just as the end of the file does, and what was read so far is
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (64u << 20)) break;  // a process with absurdly many mappings: keep the first 64 MiB
  }
  ::close(fd);
  return out;
}

std::vector<pid_t> thread_ids(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // Only a name that is a number to its last character counts as a thread.
    if (err == std::errc() && end == name.data() + name.size()) out.push_back(tid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ProcessMemory::ProcessMemory(pid_t pid) {
  fd_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
}

ProcessMemory::~ProcessMemory() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ProcessMemory::read(std::uint64_t address, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // One pread may stop short, so the loop asks again from where it ended, until the address can
    // no longer be read.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(address + got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cut to what really arrived: callers compare the size with what they asked for, and must not
  // take the zero filling for memory contents.
  out.resize(got);
  return out;
}

// Walks from the ELF header to the program headers to the note segments, all in the process's
// memory, so the result describes the image that is running even if the file on disk has been
// replaced. Anything unexpected on the way gives an empty string.
std::string build_id_at(const ProcessMemory& memory, std::uint64_t base) {
  std::string eh = memory.read(base, sizeof(Elf64_Ehdr));
  if (eh.size() < sizeof(Elf64_Ehdr) || std::memcmp(eh.data(), ELFMAG, SELFMAG) != 0 || eh[EI_CLASS] != ELFCLASS64)
    return {};
  Elf64_Ehdr header;
  std::memcpy(&header, eh.data(), sizeof header);
  // The entry size must match because the table is copied straight into Elf64_Phdr values; the
  // count limit bounds the read at 256 * 56 = 14336 bytes.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) return {};
  std::string ph = memory.read(base + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr));
  if (ph.size() != header.e_phnum * sizeof(Elf64_Phdr)) return {};
  std::vector<Elf64_Phdr> phdrs(header.e_phnum);
  std::memcpy(phdrs.data(), ph.data(), ph.size());

  // The image was mapped at `base` for its first loadable segment; note addresses are relative to that.
  std::uint64_t first_load = UINT64_MAX;
  // Rounded down to a page because mappings start on page boundaries: a p_vaddr of 0x1234 counts
  // as 0x1000.
  for (const auto& p : phdrs)
    if (p.p_type == PT_LOAD) first_load = std::min(first_load, p.p_vaddr & ~std::uint64_t(0xfff));
  if (first_load == UINT64_MAX) return {};
  // A library linked at 0 gets its base as the bias; a program linked and mapped at 0x400000 gets
  // 0.
  const std::uint64_t bias = base - first_load;

  for (const auto& p : phdrs) {
    if (p.p_type != PT_NOTE || p.p_memsz == 0 || p.p_memsz > 65536) continue;
    std::string notes = memory.read(bias + p.p_vaddr, p.p_memsz);
    std::size_t pos = 0;
    while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh;
      // Copied out because the bytes in the string need not be aligned for the struct.
      std::memcpy(&nh, notes.data() + pos, sizeof nh);
      pos += sizeof nh;
      // Name and descriptor are padded to 4 bytes: a length of 5 takes up 8, a length of 20 stays
      // 20.
      const std::size_t name_len = (nh.n_namesz + 3) & ~std::size_t(3);
      const std::size_t desc_len = (nh.n_descsz + 3) & ~std::size_t(3);
      // A note running past the bytes read ends this segment only; the next note segment is still
      // tried.
      if (pos + name_len + desc_len > notes.size()) break;
      // The 4 counts the terminating NUL of "GNU", which memcmp compares too.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes.data() + pos, "GNU", 4) == 0)
        return notes.substr(pos + name_len, nh.n_descsz);
      pos += name_len + desc_len;
    }
  }
  return {};
}

}  // namespace quenzar::crash
