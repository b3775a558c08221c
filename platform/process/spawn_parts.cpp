// Builds posix_spawn's argument and environment vectors and its attributes (signals reset to their
// defaults, an empty mask, optionally a process group of its own).
#include "platform/process/spawn_parts.hpp"

#include <signal.h>

namespace quenzar::process {

SpawnVectors spawn_vectors(const std::string& argv0, const std::vector<std::string>& args,
                           const std::vector<EnvEntry>& env) {
  SpawnVectors v;
  // Filled whole before any pointer is taken: the pointers stay valid as long as `text` lives.
  v.text.reserve(1 + args.size() + env.size());
  v.text.push_back(argv0);
  v.text.insert(v.text.end(), args.begin(), args.end());
  for (const auto& [k, val] : env) v.text.push_back(k + "=" + val);
  const std::size_t argc = 1 + args.size();
  for (std::size_t i = 0; i < v.text.size(); ++i) (i < argc ? v.argv : v.envp).push_back(v.text[i].data());
  v.argv.push_back(nullptr);
  v.envp.push_back(nullptr);
  return v;
}

DefaultSignals::DefaultSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DefaultSignals::~DefaultSignals() { posix_spawnattr_destroy(&attr_); }

void DefaultSignals::own_process_group() {
  short flags = 0;
  posix_spawnattr_getflags(&attr_, &flags);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

}  // namespace quenzar::process
