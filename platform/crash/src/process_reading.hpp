#pragma once
// Reading another process through /proc: its mappings, the loaded modules with their build ids,
// its threads, its memory, and where its argument and environment strings lie.
// Errors: reads that fail give empty results. Threading: no shared state.
#include "platform/crash/src/minidump_layout.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quenzar::crash {

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  bool readable = false;
  std::string path;  // "" for anonymous memory, "[stack]", "/usr/lib/..."
};

std::vector<Mapping> parse_maps(const std::string& maps_text);

// One module per mapped file: from its mapping at file offset 0 to the end of its last mapping.
std::vector<ModuleSnapshot> modules_from_maps(const std::vector<Mapping>& maps);

// Where the environment strings lie ([env_start, env_end) from /proc/<pid>/stat).
struct Range {
  std::uint64_t start = 0, end = 0;
};
std::optional<Range> environment_range(pid_t pid);
// Where the argument strings lie ([arg_start, arg_end) from /proc/<pid>/stat).
std::optional<Range> argument_range(pid_t pid);

// The whole of a small /proc file.
std::string read_proc_file(pid_t pid, const char* name);

std::vector<pid_t> thread_ids(pid_t pid);

class ProcessMemory {
 public:
  explicit ProcessMemory(pid_t pid);
  ~ProcessMemory();
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;
  bool ok() const { return fd_ >= 0; }
  // As many bytes as could be read from `address`, up to `n`.
  std::string read(std::uint64_t address, std::size_t n) const;

 private:
  int fd_ = -1;
};

// The GNU build-id note of the ELF image mapped at `base`, read from memory.
std::string build_id_at(const ProcessMemory& memory, std::uint64_t base);

}  // namespace quenzar::crash
