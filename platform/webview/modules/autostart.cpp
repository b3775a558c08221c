// The autostart module, over the program's XDG autostart entry
// (<config home>/autostart/<identifier>.desktop, written by the program's own autostart code).
//   enable -> null (the entry is written)     disable -> null (removed)
//   is_enabled -> whether the entry is there
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/program_hooks.hpp"

#include "platform/webview/state.hpp"

namespace quenzar::fw::modules {

namespace {

std::shared_ptr<AutostartEntry> entry(App& app) { return module_state<AutostartEntry>(app, "autostart"); }

void change(App& app, Reply reply, Status (*step)(const AutostartEntry&)) {
  answer_from_pool(app, reply, [e = entry(app), step] {
    if (auto done = step(*e); !done) fail(done.error().full());
    return json(nullptr);
  });
}

void enable(App& app, ModuleInvoke, Reply reply) {
  change(app, reply, [](const AutostartEntry& e) { return e.enable(); });
}
void disable(App& app, ModuleInvoke, Reply reply) {
  change(app, reply, [](const AutostartEntry& e) { return e.disable(); });
}
void is_enabled(App& app, ModuleInvoke, Reply reply) {
  answer_from_pool(app, reply, [e = entry(app)] { return json(e->is_enabled()); });
}

constexpr Command kCommands[] = {{"disable", disable}, {"enable", enable}, {"is_enabled", is_enabled}};

}  // namespace

extern const Module kAutostartModule{"autostart", kCommands};

}  // namespace quenzar::fw::modules
