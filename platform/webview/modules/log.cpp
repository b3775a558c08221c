// The log module: a page's log record goes to the program's log with the target "webview" (whose
// level the log configuration sets).
//   log {level: 1 trace .. 5 error, message, location?} -> null
#include "platform/webview/modules/module_support.hpp"

#include "platform/log/log.hpp"

namespace quenzar::fw::modules {

namespace {

void write_log(App&, ModuleInvoke call, Reply reply) {
  const Args args(call);
  static constexpr log::Level kLevels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                           log::Level::Error};
  const auto level = kLevels[args.integer("level", 1, 5) - 1];
  const std::string message = args.text("message");
  const auto location = args.optional_text("location");
  if (location && !location->empty())
    log::at(level, "webview", "{}: {}", *location, message);
  else
    log::at(level, "webview", "{}", message);
  reply.resolve(nullptr);
}

constexpr Command kCommands[] = {{"log", write_log}};

}  // namespace

extern const Module kLogModule{"log", kCommands};

}  // namespace quenzar::fw::modules
