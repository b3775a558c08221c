#pragma once
// Starts a detached operating-system thread with a 2 MiB stack and an optional name (15 bytes at
// most). Nothing escapes its body: an exception is logged and ends the thread. The error names
// the operating system's reason when the thread cannot be started. Any thread.
#include "platform/base/result.hpp"

#include <functional>
#include <string>

namespace quenzar::detection {

Status spawn_detached_thread(std::string name, std::function<void()> body);

}  // namespace quenzar::detection
