#pragma once
// Which known meeting programs run: every process's names from /proc (its comm, the file of its
// executable and its first argument) matched against the known-process table. Unreadable
// entries are skipped (another user's executable link, a process that just ended). Any thread;
// a ProcessCache belongs to one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenzar::detection {

struct KnownProcess {
  std::string_view key;   // the bundle id reported for it
  std::string_view name;  // display name
  bool browser;
};

// Searched in this order, which is also the order of a scan's result.
const std::vector<KnownProcess>& known_processes();

bool is_browser_key(std::string_view key);

struct ProcessIdentity {
  std::vector<std::string> names;  // without empty ones, sorted bytewise, no duplicates
  std::uint32_t pid = 0;
  bool is_child_process = false;  // a browser's helper: "--type=..." or "-contentproc" among its arguments
};

struct ProcessCandidate {
  std::string_view key;
  std::string_view name;
  bool browser = false;
  std::vector<std::uint32_t> pids;  // ascending
  std::uint32_t pid = 0;            // the main process: the first that is not a helper
};

// True when `name` is `key`, or is the 15 bytes that the kernel keeps of a longer `key`.
bool comm_name_matches(std::string_view name, std::string_view key);

// The identity of the process whose /proc entry is `entry` under `proc_root`; nothing when the
// entry is not a process id or its comm cannot be read as UTF-8.
std::optional<ProcessIdentity> read_proc_identity(const std::string& proc_root, std::string_view entry);

// What a detector keeps of every process between its scans, so that a process whose /proc entry
// and executable are unchanged is not read again: one link read per process instead of three
// files. Every entry is still read in full once in kProcessRefreshCycles scans.
inline constexpr std::uint32_t kProcessRefreshCycles = 10;

// A process's executable link as read: its target, or the reason there is none.
struct ExeLink {
  std::string target;
  int error = 0;  // ENOENT: the process has no memory (a kernel thread, or one that has ended)
  bool operator==(const ExeLink&) const = default;
};

struct ProcessCache {
  struct Entry {
    std::uint64_t ino = 0;  // of the process's /proc directory: a new process gets a new one
    ExeLink exe;
    std::optional<ProcessIdentity> identity;
  };
  std::unordered_map<std::uint32_t, Entry> entries;
  std::uint64_t cycles = 0;
};

// Every readable process under `proc_root`; with a cache, what it knows is reused and renewed.
std::vector<ProcessIdentity> read_process_table(const std::string& proc_root = "/proc", ProcessCache* cache = nullptr);

// The known programs among `processes`, in table order.
std::vector<ProcessCandidate> find_candidates(const std::vector<ProcessIdentity>& processes);

}  // namespace quenzar::detection
