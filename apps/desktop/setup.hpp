#pragma once
#include "quenzar/fw/app.hpp"

namespace quenzar::shell {

// The setup hook: runs once on the main thread when the application is ready. Throws when a
// module cannot be registered; the framework then ends the program.
void setup_app(fw::App& app);

}  // namespace quenzar::shell
