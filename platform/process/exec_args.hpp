#pragma once
// The argument and environment arrays that exec takes, built from a ChildCommand before a fork or
// spawn (nothing may be allocated after a fork). argv[0] is the command's program as written.
// Plain value; the arrays point into the object, which must outlive the exec call.
#include "platform/process/child_env.hpp"

#include <string>
#include <vector>

namespace quenzar::process {

class ExecArgs {
 public:
  explicit ExecArgs(const ChildCommand& command) : args_{command.program} {
    args_.insert(args_.end(), command.args.begin(), command.args.end());
    env_.reserve(command.env.size());
    for (const auto& [k, v] : command.env) env_.push_back(k + "=" + v);
    argv_ = pointers(args_);
    envp_ = pointers(env_);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& s : texts) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace quenzar::process
