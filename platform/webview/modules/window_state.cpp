// The window-state module, over the program's stored window geometry.
//   filename -> the file's name in the application data folder
//   save_window_state {flags?} -> null: stores the state of the windows the program keeps
//   restore_state {label, flags?} -> null: puts a window back as stored
// flags: size 1, position 2, maximized 4, visible 8, decorations 16, fullscreen 32 (all: 63).
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/program_hooks.hpp"

#include "platform/webview/state.hpp"

namespace quenzar::fw::modules {

namespace {

std::shared_ptr<WindowStateStore> store(App& app) { return module_state<WindowStateStore>(app, "window-state"); }

std::uint32_t flags_arg(const Args& args) {
  return static_cast<std::uint32_t>(args.optional_integer("flags", 0, kStateAll).value_or(kStateAll));
}

void filename(App& app, ModuleInvoke, Reply reply) { reply.resolve(store(app)->filename); }

void save_window_state(App& app, ModuleInvoke call, Reply reply) {
  if (auto saved = store(app)->save(app, flags_arg(Args(call))); !saved) fail(saved.error().full());
  reply.resolve(nullptr);
}

void restore_state(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const std::string label = args.text("label");
  if (!app.window(label)) fail("no window is labelled " + label);
  if (auto restored = store(app)->restore(app, label, flags_arg(args)); !restored) fail(restored.error().full());
  reply.resolve(nullptr);
}

constexpr Command kCommands[] = {
    {"filename", filename}, {"restore_state", restore_state}, {"save_window_state", save_window_state}};

}  // namespace

extern const Module kWindowStateModule{"window-state", kCommands};

}  // namespace quenzar::fw::modules
