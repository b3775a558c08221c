// Listing the dump directory's minidumps with their age, and claiming one under a file lock to read
// and remove it.
#include "platform/crash/dump_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quenzar::crash {

namespace {

// Finds dump files, decides which are worth sending and hands out exclusive claims on them.
// list_dump_files feeds plan_left_dumps, which only sorts entries into send and drop and touches
// no file; claim_dump then locks one name, and the ClaimedDump reads and removes it. Listing takes
// no lock, so a listed file may be busy or gone when it is claimed. Claims keep the directory
// descriptor without owning it, so it must stay open for as long as remove may be called.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string days(std::chrono::milliseconds age) {
  // Whole days, rounded down: 47 hours give "1 day".
  const auto n = std::chrono::duration_cast<std::chrono::hours>(age).count() / 24;
  return std::to_string(n) + (n == 1 ? " day" : " days");
}

}  // namespace

ClaimedDump::ClaimedDump(int dir_fd, int fd, std::string name) : dir_fd_(dir_fd), fd_(fd), name_(std::move(name)) {}

// The source is left with -1, so just one of the two objects closes the descriptor and ends the
// lock.
ClaimedDump::ClaimedDump(ClaimedDump&& other) noexcept
    : dir_fd_(other.dir_fd_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

ClaimedDump::~ClaimedDump() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ClaimedDump::read(std::size_t limit) const {
  std::string data;
  char buf[65536];
  for (off_t at = 0;;) {
    // Reading at an explicit offset starts at byte 0 wherever the descriptor's own position is, so
    // read can be called again.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("cannot read " + name_ + ": " + std::strerror(errno));
    if (n == 0) return data;
    // Checked before appending, so data never outgrows the limit; a file of exactly `limit` bytes
    // still passes.
    if (data.size() + static_cast<std::size_t>(n) > limit)
      return Error(name_ + " is larger than " + std::to_string(limit) + " bytes");
    data.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

Status ClaimedDump::remove() const {
  // A name that is already gone counts as removed.
  if (::unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT)
    return Error("cannot remove " + name_ + ": " + std::strerror(errno));
  return Ok{};
}

Result<std::optional<ClaimedDump>> claim_dump(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and a symbolic link is refused
  // rather than followed.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ClaimedDump>();
    return Error("cannot open " + name + ": " + std::strerror(errno));
  }
  // From here on the object owns fd, so each early return below closes it.
  ClaimedDump claimed(dir_fd, fd, name);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<ClaimedDump>();
    return Error("cannot lock " + name + ": " + std::strerror(errno));
  }
  // Must come after the lock: the previous holder may unlink the file between our open and our
  // lock, and a link count read earlier would miss that.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("cannot read " + name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(name + " is not a regular file");
  // Sent and removed by whoever held the lock before us.
  if (st.st_nlink == 0) return std::optional<ClaimedDump>();
  return std::optional<ClaimedDump>(std::move(claimed));
}

std::vector<DumpFile> list_dump_files(int dir_fd) {
  std::vector<DumpFile> out;
  // A descriptor of its own, because closedir closes it and readdir moves its position; the
  // caller's dir_fd is left alone.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  const std::string dump = kDumpSuffix, partial = std::string(kDumpSuffix) + kPartialSuffix;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // ends_with wants at least one character before the suffix, so a file named just ".dmp" is
    // skipped.
    const bool is_partial = ends_with(name, partial);
    if (!is_partial && !ends_with(name, dump)) continue;
    struct stat st {};
    // A file that vanished since readdir is passed over too.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
    out.push_back({name, static_cast<std::uint64_t>(st.st_size), ms, is_partial});
  }
  ::closedir(dir);
  return out;
}

DumpPlan plan_left_dumps(std::vector<DumpFile> files, std::int64_t now_ms, std::size_t max_count,
                         std::chrono::milliseconds max_age) {
  // Newest first lets the loop fill `send` until max_count is reached; the name settles equal
  // times, so the order does not depend on the listing.
  std::sort(files.begin(), files.end(), [](const DumpFile& a, const DumpFile& b) {
    return a.written_ms != b.written_ms ? a.written_ms > b.written_ms : a.name < b.name;
  });
  DumpPlan plan;
  // Unfinished and old files are tested before the count, so they use up no place. With max_count
  // 2 and whole, recent files written at 50, 40 and 30, the last is dropped. An age of exactly
  // max_age is still sent.
  for (auto& f : files) {
    if (f.partial)
      plan.drop.push_back({std::move(f), "its writing never finished"});
    else if (now_ms - f.written_ms > max_age.count())
      plan.drop.push_back({std::move(f), "older than " + days(max_age)});
    else if (plan.send.size() >= max_count)
      plan.drop.push_back({std::move(f), "more than " + std::to_string(max_count) + " were waiting"});
    else
      plan.send.push_back(std::move(f));
  }
  return plan;
}

}  // namespace quenzar::crash
