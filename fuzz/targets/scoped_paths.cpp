// Paths confined to a folder, over a real tree made at start-up (a folder with files, a link that
// leads out and one that stays in, a folder beside it with a secret): any requested path is refused
// with a reason or resolves inside the folder's real location, with no link, ".", ".." or empty
// name left; what open_beneath then opens is that very file, never the one outside.
#include "fuzz/check.hpp"
#include "fuzz/temp_dir.hpp"

#include "platform/webview/scoped_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace quenzar::fw;

struct Tree {
  quenzar::fuzz::TempDir dir{"quenzar-fuzz-paths"};
  fs::path root = dir.path, folder, outside;
  std::string real_folder;
  struct stat secret {};

  Tree() {
    folder = root / "allowed";
    outside = root / "outside";
    fs::create_directories(folder / "sub" / "deeper");
    fs::create_directories(outside);
    std::ofstream(folder / "a.txt") << "a";
    std::ofstream(folder / "sub" / "b.txt") << "b";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directory_symlink("../outside", folder / "leads-out");
    fs::create_directory_symlink("sub", folder / "stays-in");
    fs::create_symlink("../outside/secret.txt", folder / "secret-link");
    real_folder = fs::canonical(folder).string();
    ::stat((outside / "secret.txt").c_str(), &secret);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

bool clean_names(std::string_view relative) {
  if (relative.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const auto end = relative.find('/', start);
    const auto name = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

QZ_FUZZ_SET_UP(tree())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& t = tree();
  // First byte 'a': the path as an absolute one inside the tree's root; otherwise relative to the folder.
  std::string_view input = quenzar::fuzz::as_text(data, size);
  std::string path;
  if (!input.empty() && input[0] == 'a')
    path = t.root.string() + "/" + std::string(input.substr(1));
  else
    path = std::string(input);

  const PathCheck check = resolve_beneath(t.folder.string(), path, t.folder.string());
  if (!check.path) {
    FUZZ_CHECK(!check.reason.empty(), "refused without a reason");
    return 0;
  }
  const ScopedPath& p = *check.path;
  FUZZ_CHECK(p.folder == t.real_folder, "the folder became {:?}", p.folder);
  FUZZ_CHECK(clean_names(p.relative), "the path below the folder is {:?}", p.relative);
  const std::string full = p.full();
  FUZZ_CHECK(full == p.folder || full.starts_with(p.folder + "/"), "{:?} lies outside the folder", full);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(full, ec))) {
    FUZZ_CHECK(fs::canonical(full, ec).string() == full, "{:?} still holds a link", full);
  }
  const int fd = open_beneath(p, O_RDONLY | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat opened {
    }, named{};
    ::fstat(fd, &opened);
    ::close(fd);
    FUZZ_CHECK(::stat(full.c_str(), &named) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev,
               "open_beneath opened another file than {:?}", full);
    FUZZ_CHECK(opened.st_ino != t.secret.st_ino || opened.st_dev != t.secret.st_dev, "the secret outside was opened");
  }
  return 0;
}
