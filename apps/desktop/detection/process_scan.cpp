// Reads every process's comm, executable link and first argument from /proc with as few system
// calls as it can, and matches them against the known meeting programs.
#include "apps/desktop/detection/process_scan.hpp"

#include "platform/base/text.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace quenzar::detection {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

using base::Fd;

// One read of a /proc file. Its files hand out everything a read asks for, so a read that comes
// back short has reached the end; only a full buffer needs another read. A scan reads three files
// of every process, and each system call counts.
std::optional<std::string> read_proc_file(int root, const std::string& path) {
  Fd f(::openat(root, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) return out;
  }
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint32_t> parse_pid(std::string_view entry) {
  if (entry.starts_with('+')) entry.remove_prefix(1);
  if (entry.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
  if (ec != std::errc() || p != entry.data() + entry.size()) return std::nullopt;
  return v;
}

bool is_child_argument(std::string_view arg) { return arg.starts_with("--type=") || arg == "-contentproc"; }

}  // namespace

const std::vector<KnownProcess>& known_processes() {
  static const std::vector<KnownProcess> table = {
      {"zoom", "Zoom", false},
      {"teams-for-linux", "Microsoft Teams", false},
      {"CiscoCollabHost", "Webex", false},
      {"slack", "Slack", false},
      {"chrome", "Chrome", true},
      {"msedge", "Microsoft Edge", true},
      {"brave", "Brave", true},
      {"firefox", "Firefox", true},
      {"opera", "Opera", true},
      {"vivaldi-bin", "Vivaldi", true},
      {"chromium", "Chromium", true},
      {"zen", "Zen", true},
  };
  return table;
}

bool is_browser_key(std::string_view key) {
  for (const auto& k : known_processes())
    if (k.key == key) return k.browser;
  return false;
}

bool comm_name_matches(std::string_view name, std::string_view key) {
  if (name == key) return true;
  return name.size() == 15 && key.size() >= 16 && key.substr(0, 15) == name;
}

namespace {

ExeLink read_exe(int root, const std::string& dir) {
  char link[4096];
  ssize_t n = ::readlinkat(root, (dir + "exe").c_str(), link, sizeof link);
  if (n < 0) return {{}, errno};
  return {std::string(link, static_cast<std::size_t>(n)), 0};
}

std::optional<ProcessIdentity> read_identity(int root, const std::string& dir, std::uint32_t pid, const ExeLink& exe) {
  auto comm = read_proc_file(root, dir + "comm");
  if (!comm) return std::nullopt;
  while (comm->ends_with('\n')) comm->pop_back();
  if (!base::is_valid_utf8(*comm)) return std::nullopt;

  ProcessIdentity id;
  id.pid = pid;
  id.names.push_back(std::move(*comm));
  // Another user's process hides its executable; its other names still count. A process without
  // memory has no arguments either, so its command line is not read.
  if (exe.error == 0) {
    std::string text = base::to_utf8_lossy(exe.target);
    while (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    id.names.emplace_back(last_component(text));
  }
  std::string cmdline;
  if (exe.error != ENOENT) cmdline = read_proc_file(root, dir + "cmdline").value_or(std::string());
  bool first = true;
  for (std::size_t i = 0; i < cmdline.size();) {
    std::size_t end = cmdline.find('\0', i);
    if (end == std::string::npos) end = cmdline.size();
    std::string_view raw(cmdline.data() + i, end - i);
    i = end + 1;
    if (raw.empty()) continue;
    std::string arg = base::to_utf8_lossy(raw);
    if (first) id.names.emplace_back(last_component(arg));
    first = false;
    if (is_child_argument(arg)) id.is_child_process = true;
  }
  std::erase_if(id.names, [](const std::string& n) { return n.empty(); });
  std::sort(id.names.begin(), id.names.end());
  id.names.erase(std::unique(id.names.begin(), id.names.end()), id.names.end());
  return id;
}

std::optional<ProcessIdentity> read_identity_at(int root, std::string_view entry) {
  auto pid = parse_pid(entry);
  if (!pid) return std::nullopt;
  const std::string dir = std::string(entry) + "/";
  return read_identity(root, dir, *pid, read_exe(root, dir));
}

}  // namespace

std::optional<ProcessIdentity> read_proc_identity(const std::string& proc_root, std::string_view entry) {
  Fd root(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::nullopt;
  return read_identity_at(root.fd, entry);
}

std::vector<ProcessIdentity> read_process_table(const std::string& proc_root, ProcessCache* cache) {
  std::vector<ProcessIdentity> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return out;
  const int root = ::dirfd(dir);
  ProcessCache one_off;
  if (!cache) cache = &one_off;
  ++cache->cycles;
  std::unordered_map<std::uint32_t, ProcessCache::Entry> seen;
  while (const dirent* e = ::readdir(dir)) {
    auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    const std::string entry_dir = std::string(e->d_name) + "/";
    ProcessCache::Entry entry;
    auto known = cache->entries.find(*pid);
    // The same /proc inode is the same process; an exec shows in its executable link. Every
    // entry is read again now and then, for what neither shows (an exec of the same file).
    const bool due = (*pid + cache->cycles) % kProcessRefreshCycles == 0;
    if (known != cache->entries.end() && known->second.ino == e->d_ino && !due) {
      entry = std::move(known->second);
      if (entry.exe.error != ENOENT) {
        ExeLink exe = read_exe(root, entry_dir);
        if (exe != entry.exe) entry = {e->d_ino, exe, read_identity(root, entry_dir, *pid, exe)};
      }
    } else {
      ExeLink exe = read_exe(root, entry_dir);
      entry = {e->d_ino, exe, read_identity(root, entry_dir, *pid, exe)};
    }
    if (entry.identity) out.push_back(*entry.identity);
    seen.emplace(*pid, std::move(entry));
  }
  ::closedir(dir);
  cache->entries = std::move(seen);
  return out;
}

std::vector<ProcessCandidate> find_candidates(const std::vector<ProcessIdentity>& processes) {
  std::vector<ProcessCandidate> out;
  for (const auto& known : known_processes()) {
    std::vector<const ProcessIdentity*> matches;
    for (const auto& p : processes) {
      if (std::any_of(p.names.begin(), p.names.end(),
                      [&](const std::string& n) { return comm_name_matches(n, known.key); }))
        matches.push_back(&p);
    }
    if (matches.empty()) continue;
    std::sort(matches.begin(), matches.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    ProcessCandidate c{known.key, known.name, known.browser, {}, matches.front()->pid};
    for (const auto* m : matches) c.pids.push_back(m->pid);
    auto main = std::find_if(matches.begin(), matches.end(), [](auto* m) { return !m->is_child_process; });
    if (main != matches.end()) c.pid = (*main)->pid;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quenzar::detection
