// The overlays module: the shared overlay state, the layer-shell set-up step and the rows of the
// four overlay commands.
#include "apps/desktop/overlays/module.hpp"

#include "apps/desktop/overlays/backend.hpp"
#include "apps/desktop/overlays/extension_install.hpp"
#include "apps/desktop/overlays/layer_shell.hpp"
#include "apps/desktop/overlays/placement.hpp"
#include "platform/base/text.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/main_call.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <memory>

namespace quenzar::overlays {

namespace {

namespace net = boost::asio;
using core::CommandCall;
using core::CommandResult;
using core::PlainRejection;

// Returns an owning pointer; a row keeps it in a local so that the state outlives each suspension
// of its coroutine.
std::shared_ptr<OverlayState> overlay_state(const CommandCall& c) { return c.app->state().try_get<OverlayState>(); }

net::any_io_executor blocking_of(const CommandCall& c) { return c.app->runtime().blocking_executor(); }

// Takes the call by value, so the coroutine's frame owns it; a reference could dangle after the
// first suspension.
net::awaitable<CommandResult> backend_row(CommandCall c) {
  auto state = overlay_state(c);
  const auto blocking = blocking_of(c);
  const OverlayBackend backend = co_await detect_overlay_backend(*state, blocking);
  co_return nlohmann::json(backend_name(backend));
}

net::awaitable<CommandResult> support_row(CommandCall c) {
  auto state = overlay_state(c);
  const auto blocking = blocking_of(c);
  auto desktop = base::env_text("XDG_CURRENT_DESKTOP");
  const OverlaySupport support = co_await overlay_support(*state, blocking, std::move(desktop));
  co_return core::OrderedValue{overlay_support_json(support)};
}

// All four numbers are optional. Without both x and y nothing is positioned, and the window is
// resized only when both width and height are given. With x, y and width 400 but no height, the
// offset is clamped using 400 and the window's own height, and the size stays as it is.
net::awaitable<CommandResult> place_row(CommandCall c) {
  QUENZAR_CO_ARG(std::optional<std::int32_t>, x, c, "x");
  QUENZAR_CO_ARG(std::optional<std::int32_t>, y, c, "y");
  QUENZAR_CO_ARG(std::optional<std::int32_t>, width, c, "width");
  QUENZAR_CO_ARG(std::optional<std::int32_t>, height, c, "height");
  // The label comes from the calling window, not from an argument, so a page can place only its
  // own window. overlay_place then refuses labels that are not overlays.
  auto window = core::calling_window(c);
  if (!window) co_return window.error();
  fw::App* app = c.app;
  // The lookup captures the app pointer rather than `c`, since it is copied into closures that
  // overlay_place hands to the main thread. Those closures are the only place it is called, which
  // keeps GTK access on that thread.
  PlaceContext context{overlay_state(c), [app](std::string_view label) { return app->window(label); },
                       fw::post_to_main_thread, blocking_of(c)};
  PlaceRequest request{*window, x, y, width, height};
  auto answer = co_await overlay_place(std::move(context), std::move(request));
  // An error here is a refusal or a failed hand-over. A placement that merely could not be done is
  // a success holding no position, which becomes JSON null.
  if (!answer) co_return PlainRejection{nlohmann::json(answer.error())};
  co_return core::OrderedValue{overlay_position_json(*answer)};
}

net::awaitable<CommandResult> enable_extension_row(CommandCall c) {
  // Starts as the failure text, so an exception or an empty result from the pool leaves a proper
  // error to answer with.
  Result<ExtensionEnableResult, std::string> answer = std::string("background task failed");
  try {
    // Wrapped: a value handed back across the pool must be default-constructible.
    const auto enable = [] { return std::optional(enable_gnome_overlay_extension(extension_dirs())); };
    const auto blocking = blocking_of(c);
    auto done = co_await fw::run_blocking(blocking, enable);
    if (done) answer = std::move(*done);
  } catch (const std::exception&) {
    // The job could not complete on the blocking pool; the answer above stands.
  }
  if (!answer) co_return PlainRejection{nlohmann::json(answer.error())};
  co_return nlohmann::json(extension_enable_result_name(*answer));
}

}  // namespace

// Only describes the module: nothing runs until the app calls `build`, `setup` or a command.
// `build` has to run before the other two, as they look up the state it registers.
core::Module module() {
  core::Module m;
  m.name = "overlays";
  m.commands = {
      {"overlay_backend", core::TaskBody([](CommandCall c) { return backend_row(std::move(c)); })},
      {"overlay_support", core::TaskBody([](CommandCall c) { return support_row(std::move(c)); })},
      {"overlay_place", core::TaskBody([](CommandCall c) { return place_row(std::move(c)); })},
      {"enable_gnome_overlay_extension",
       core::TaskBody([](CommandCall c) { return enable_extension_row(std::move(c)); })},
  };
  m.build = [](fw::App& app) { app.state().manage(std::make_shared<OverlayState>()); };
  m.setup = [](fw::App& app) -> Status {
    // Dereferenced without a check, so `build` must have stored the state. Capturing `app` by
    // reference is enough because apply_layer_shell uses the lookup only until it returns.
    apply_layer_shell(*app.state().try_get<OverlayState>(),
                      [&app](std::string_view label) { return app.window(label); });
    // Ok in every case: without layer shell the overlays stay top-level windows, and start-up goes
    // on.
    return Ok{};
  };
  return m;
}

}  // namespace quenzar::overlays
