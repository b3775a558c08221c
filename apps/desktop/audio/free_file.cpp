// Creating an output file under the first free name, never truncating one that exists.
#include "apps/desktop/audio/free_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quenzar::audio {

Result<CreatedFile> create_free_file(const std::string& wanted_path) {
  std::filesystem::path wanted(wanted_path);
  const std::string stem = wanted.stem().string(), ext = wanted.extension().string();
  for (int n = 1; n <= 1000; ++n) {
    std::string path = n == 1 ? wanted_path : (wanted.parent_path() / (stem + "-" + std::to_string(n) + ext)).string();
    // O_EXCL makes the existence check and the creation one atomic step, so a file that appears in
    // between is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      // Any failure other than a taken name, such as a missing folder, ends the search at once.
      return Error(std::strerror(errno));
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      ::close(fd);
      return Error(std::strerror(errno));
    }
    FilePtr file(f);
    // Has to come before any other operation on the stream.
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return CreatedFile{std::move(file), path};
  }
  return Error("no free file name next to " + wanted_path);
}

bool still_at_path(std::FILE* file, const std::string& path) {
  struct stat open_file;
  struct stat named;
  // An open file outlives its last name; a link count of zero shows it was removed.
  if (::fstat(::fileno(file), &open_file) != 0 || open_file.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

}  // namespace quenzar::audio
