#pragma once
// Hands a URL or a file to the desktop's default program: `xdg-open` with it as the one
// argument (no shell), started with the environment cleaned of an AppImage's entries. The
// answer comes when xdg-open has ended, or after 10 s with it still running (the program it
// started keeps it). Errors: a failed start or a failing xdg-open rejects the reply.
// Threading: waits on the runtime's blocking pool, never on the main thread.
#include "platform/webview/modules/module_support.hpp"

namespace quenzar::fw::modules {

void open_with_default_program(App& app, Reply reply, std::string target);

}  // namespace quenzar::fw::modules
