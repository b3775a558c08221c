// The event module: a page listens to events by name (its bridge registers each listener, and
// only pages that listen receive an event), stops listening, and emits to every listener or to
// one window, never one of the program's own events (App::reserve_events). Part of the framework
// itself: the bridge's own listen() relies on it.
#include "platform/webview/modules/module_support.hpp"

#include "platform/webview/ipc_call.hpp"
#include "platform/webview/src/app_impl.hpp"

#include <limits>

namespace quenzar::fw {

namespace modules {
namespace {

std::string event_arg(const Args& args) {
  std::string event = args.text("event");
  if (!valid_event_name(event)) args.refuse("event", "may hold only letters, digits and \"-\", \"/\", \":\", \"_\"");
  return event;
}

// An event a page sends: never one of the program's own.
std::string emitted_event_arg(App& app, const Args& args) {
  std::string event = event_arg(args);
  if (app.is_reserved_event(event)) fail(reserved_event_refusal(event));
  return event;
}

void listen(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  reply.resolve(app.add_page_listener(call.window_label, event_arg(args)));
}

void unlisten(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  (void)event_arg(args);
  const auto id = static_cast<std::uint64_t>(args.integer("eventId", 1, std::numeric_limits<std::int64_t>::max()));
  if (!app.remove_page_listener(call.window_label, id)) fail("this window has no listener " + std::to_string(id));
  reply.resolve(nullptr);
}

json payload_arg(const Args& args) {
  const json* payload = args.optional_value("payload");
  return payload ? *payload : json(nullptr);
}

void emit(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  app.emit(emitted_event_arg(app, args), payload_arg(args));
  reply.resolve(nullptr);
}

// The target is a window label, or an object naming one ({"label": "hud"}).
void emit_to(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  std::string label;
  if (const json* target = args.optional_value("target"); target && target->is_string()) {
    label = target->get<std::string>();
  } else if (target && target->is_object()) {
    label = args.object("target").text("label");
  } else {
    args.refuse("target", "must be a window label or an object with a label");
  }
  if (!app.window(label)) fail("no window is labelled " + label);
  const std::string event = emitted_event_arg(app, args);
  app.emit_to(label, event, payload_arg(args));
  reply.resolve(nullptr);
}

constexpr Command kCommands[] = {{"emit", emit}, {"emit_to", emit_to}, {"listen", listen}, {"unlisten", unlisten}};

}  // namespace

extern const Module kEventModule{"event", kCommands};

}  // namespace modules

void register_event_module(App& app) { modules::register_module(app, modules::kEventModule); }

}  // namespace quenzar::fw
