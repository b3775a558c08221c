#pragma once
// Hands a closure to the GTK main thread without waiting for it (run_on_main waits). Errors: once
// the main loop has ended the closure is dropped unrun and the framework's text is returned.
// Threading: any thread; the closure runs on the main thread on a later loop iteration.
#include "platform/base/result.hpp"

#include <functional>

namespace quenzar::fw {

Status post_to_main_thread(std::function<void()> f);

}  // namespace quenzar::fw
