#pragma once
// What posix_spawn takes, made from our records: the argument and environment vectors (owning
// their text), and attributes that start the child with default signal handling and nothing
// blocked, whatever this process blocks or ignores. Shared by the child runners of this folder.
#include "platform/process/child_env.hpp"

#include <spawn.h>

#include <string>
#include <vector>

namespace quenzar::process {

struct SpawnVectors {
  std::vector<std::string> text;  // the arguments, then the "NAME=value" entries
  std::vector<char*> argv;        // null-terminated
  std::vector<char*> envp;        // null-terminated
};

SpawnVectors spawn_vectors(const std::string& argv0, const std::vector<std::string>& args,
                           const std::vector<EnvEntry>& env);

class DefaultSignals {
 public:
  DefaultSignals();
  ~DefaultSignals();
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }
  // The child also leads a process group of its own (its id is the child's pid).
  void own_process_group();

 private:
  posix_spawnattr_t attr_;
};

}  // namespace quenzar::process
