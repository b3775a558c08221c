#pragma once
// The reporter process: the program's own executable started again with one end of a socket
// pair inherited and named by an environment variable that only the child's environment holds.
// It serves its parent alone: the channel has no name another process could reach, and each
// request's sender credentials must be the parent's (pid and uid) before it traces anything.
// Errors: texts naming the failing step. Threading: spawn once at start-up; serve on the
// reporter's main thread (it becomes the tracer of the crashed program's threads).
#include "platform/base/result.hpp"
#include "platform/crash/dump_files.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenzar::crash {

inline constexpr const char* kReporterMarker = "_CRASH_REPORTER_SERVER";

struct ReporterProcess {
  pid_t pid = 0;
  int channel_fd = -1;  // the program's end; close-on-exec
};

// Starts `exe` with `argv`, our environment plus the marker naming the child's end of the pair.
// Our own environment is never changed.
Result<ReporterProcess> spawn_reporter(const std::string& exe, const std::vector<std::string>& argv);

// In the reporter: the channel the marker names, once it has checked that the descriptor is a
// socket whose peer is our parent running as our user. Nothing when the program that started us
// has already ended (its end is closed and we were handed to another parent): nobody to serve.
Result<std::optional<int>> reporter_channel(const std::string& marker_value);

struct DumpWritten {
  std::string file_name;  // inside the dump directory
  std::size_t bytes = 0;
  std::size_t threads = 0;
  double elapsed_ms = 0;  // from the crash signal to the file under its name
  // The file, still locked by us: whoever keeps it sends the dump (dump_files.hpp).
  std::shared_ptr<ClaimedDump> file;
};

// Serves crash requests until the parent closes the channel. Each dump is written under a
// temporary name created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and locked from the start,
// then renamed to `new_name()` before the parent is told; `on_dump` runs after that (it may take
// its time: the program is ending meanwhile).
void serve_crash_requests(int channel_fd, int dump_dir_fd, const std::function<std::string()>& new_name,
                          const std::function<void(const DumpWritten&)>& on_dump);

}  // namespace quenzar::crash
