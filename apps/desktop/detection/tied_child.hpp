#pragma once
// Starts a long-lived helper program whose output this program reads, tied to the thread that
// starts it: the kernel kills it (SIGKILL) when that thread or the whole program ends, so it
// never outlives us even after a crash. Standard input and error go to /dev/null, standard output
// into a pipe. Errors carry the operating system's text; the program is looked up on the PATH of
// the command's own environment. Any thread (the starting thread must outlive the child).
#include "platform/base/result.hpp"
#include "platform/process/child_env.hpp"

namespace quenzar::detection {

Result<process::Child> spawn_tied_child(const process::ChildCommand& command);

}  // namespace quenzar::detection
