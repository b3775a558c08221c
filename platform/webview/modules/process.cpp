// The process module.
//   exit {code?: 0..255} -> ends the program with that status (through the usual exit steps)
//   restart -> ends the program and starts it anew, without the launch arguments
#include "platform/webview/modules/module_support.hpp"

namespace quenzar::fw::modules {

namespace {

void exit_program(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const auto code = static_cast<int>(args.optional_integer("code", 0, 255).value_or(0));
  reply.resolve(nullptr);
  app.exit(code);
}

void restart(App& app, ModuleInvoke, Reply reply) {
  reply.resolve(nullptr);
  app.restart();
}

constexpr Command kCommands[] = {{"exit", exit_program}, {"restart", restart}};

}  // namespace

extern const Module kProcessModule{"process", kCommands};

}  // namespace quenzar::fw::modules
