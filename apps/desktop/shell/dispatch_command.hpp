#pragma once
// The framework's command handler: one call from a page, matched against the command table.
#include "platform/webview/app.hpp"

namespace quenzar::shell {

// True when the name is one of the program's commands (answered now or by its task); false
// otherwise, and the dropped reply makes the framework answer "command ... not found".
bool dispatch_command(fw::App& app, fw::Invoke invoke, fw::Reply reply);

}  // namespace quenzar::shell
