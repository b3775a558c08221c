#pragma once
// The minidump files in the dump directory, which a later start sends when an upload failed.
// A dump is written under a temporary name and renamed once whole; whoever sends one (the
// reporter that wrote it, or a later start) holds a lock on it meanwhile, so no dump goes out
// twice, and removes it once the service has accepted it.
// Errors: texts naming the file and the failing call. Threading: no shared state; blocks on the disk.
#include "platform/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::crash {

inline constexpr const char* kDumpSuffix = ".dmp";
inline constexpr const char* kPartialSuffix = ".partial";  // "<id>.dmp.partial" while it is written

// A dump file this process holds the lock on; the lock goes with the object.
class ClaimedDump {
 public:
  // Takes over `fd`, which must already hold the lock on `name` in `dir_fd`.
  ClaimedDump(int dir_fd, int fd, std::string name);
  ~ClaimedDump();
  ClaimedDump(ClaimedDump&& other) noexcept;
  ClaimedDump(const ClaimedDump&) = delete;
  ClaimedDump& operator=(const ClaimedDump&) = delete;
  ClaimedDump& operator=(ClaimedDump&&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // The whole file; an error when it holds more than `limit` bytes or cannot be read.
  Result<std::string> read(std::size_t limit) const;
  // Removes the file's name while the lock is still held.
  Status remove() const;

 private:
  int dir_fd_;
  int fd_;
  std::string name_;
};

// Locks `name` for sending. Nothing when another process holds it (it is being written or sent)
// or when it is gone already (someone else has sent it).
Result<std::optional<ClaimedDump>> claim_dump(int dir_fd, const std::string& name);

struct DumpFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::int64_t written_ms = 0;  // modification time, milliseconds since 1970
  bool partial = false;         // its writer never finished it
};

// The regular files named "*.dmp" or "*.dmp.partial" in the directory.
std::vector<DumpFile> list_dump_files(int dir_fd);

struct DumpPlan {
  std::vector<DumpFile> send;  // newest first
  struct Drop {
    DumpFile file;
    std::string reason;
  };
  std::vector<Drop> drop;
};

// What a start does with the files left: unfinished ones and those older than `max_age` go, of
// the rest the `max_count` newest are sent and the older ones go.
DumpPlan plan_left_dumps(std::vector<DumpFile> files, std::int64_t now_ms, std::size_t max_count,
                         std::chrono::milliseconds max_age);

}  // namespace quenzar::crash
