// The page's global-shortcut module commands: is_registered, register and unregister with the keys
// each page holds, released when the page goes away.
#include "apps/desktop/shortcuts/global_shortcut_commands.hpp"

#include "apps/desktop/shortcuts/native_shortcuts.hpp"
#include "platform/log/log.hpp"
#include "platform/shortcuts/key_grabs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/state.hpp"

#include <map>
#include <memory>

namespace quenzar::shortcuts {

namespace {

namespace fwm = fw::modules;
using fw::json;

constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::native";
// Pages send numbers as doubles: a handler id stays exact below 2^53.
constexpr std::int64_t kMaxHandler = (std::int64_t{1} << 53) - 1;

// The page side of the key-grab service. Every call is a job of the grab thread's one queue, so
// calls run in the order the pages made them (a reloaded page's release before its new register)
// and no main-loop or runtime thread waits for the X server: a call the server does not answer
// within the service's limit is answered with that error, and its job, if it runs after all, is
// taken back.
struct PageGrabs {
  PageGrabs(fw::App& app, std::shared_ptr<keygrab::X11KeyGrabs> service) : app(app), service(std::move(service)) {}

  fw::App& app;
  std::shared_ptr<keygrab::X11KeyGrabs> service;
  std::map<std::string, std::string> owners;  // accelerator -> window label; touched by jobs only

  using Work = std::function<json(keygrab::GrabExchange&)>;

  // Answers `reply` with what `work` gives on the grab thread; a Failure or other exception
  // rejects it, and so does the limit passing first (a success after it is taken back by `undo`).
  void answer(fw::Reply reply, Work work, keygrab::X11KeyGrabs::Undo undo = {}) {
    auto job = [work = std::move(work)](keygrab::GrabExchange& x) -> Result<json> {
      try {
        return work(x);
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    };
    service->call<json>(std::move(job), std::move(undo), service->limit(), [reply](Result<json> r) {
      if (r)
        reply.resolve(std::move(*r));
      else
        reply.reject(json(r.error().message()));
    });
  }

  void forget_gone(keygrab::GrabExchange& x, const std::vector<std::string>& accelerators) {
    for (const auto& a : accelerators)
      if (!x.holds(a)) owners.erase(a);
  }
};

void check(const Status& s) {
  if (!s) fwm::fail(s.error().message());
}

void is_registered(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  std::string shortcut = fwm::Args(call).text("shortcut");
  g->answer(std::move(reply),
            [shortcut = std::move(shortcut)](keygrab::GrabExchange& x) { return json(x.holds(shortcut)); });
}

void register_keys(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  const fwm::Args args(call);
  auto accelerators = args.texts("shortcuts");
  const auto handler = args.integer("handler", 0, kMaxHandler);
  fw::App* app = &g->app;
  auto deliver = [app, label = call.window_label, handler](const std::string& shortcut, keygrab::KeyState state) {
    const char* name = state == keygrab::KeyState::Pressed ? "Pressed" : "Released";
    app->emit_to(label, kShortcutEvent, json{{"handler", handler}, {"shortcut", shortcut}, {"state", name}});
  };
  g->answer(
      std::move(reply),
      [g, accelerators, deliver, label = call.window_label](keygrab::GrabExchange& x) {
        check(register_on(x, accelerators, deliver));
        for (const auto& a : accelerators) g->owners[a] = label;
        return json(nullptr);
      },
      [g, accelerators](keygrab::GrabExchange& x) {
        (void)unregister_on(x, accelerators);
        g->forget_gone(x, accelerators);
      });
}

void unregister_keys(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  auto accelerators = fwm::Args(call).texts("shortcuts");
  g->answer(std::move(reply), [g, accelerators = std::move(accelerators)](keygrab::GrabExchange& x) {
    const Status released = unregister_on(x, accelerators);
    g->forget_gone(x, accelerators);
    check(released);
    return json(nullptr);
  });
}

// The keys a window's old page registered, released once its new document starts. Nobody waits
// for this job, so it has no deadline: it runs however late its turn comes.
void release_page(const std::shared_ptr<PageGrabs>& g, const std::string& label) {
  auto job = [g, label](keygrab::GrabExchange& x) -> Status {
    std::vector<std::string> held;
    for (const auto& [accelerator, owner] : g->owners)
      if (owner == label) held.push_back(accelerator);
    if (held.empty()) return Ok{};
    if (auto r = unregister_on(x, held); !r)
      log::warn(kTarget, "global_shortcuts: releasing the keys of window {} failed: {}", label, r.error().message());
    g->forget_gone(x, held);
    return Ok{};
  };
  g->service->call<Ok>(std::move(job), {}, keygrab::kNoDeadline, [](Status) {});
}

using Body = void (*)(const std::shared_ptr<PageGrabs>&, fw::ModuleInvoke, fw::Reply);

}  // namespace

Status register_global_shortcut_commands(fw::App& app) {
  auto service = app.state().try_get<keygrab::X11KeyGrabs>();
  if (!service) return Error("the global-shortcut commands need the X11 shortcut service registered first");
  auto grabs = std::make_shared<PageGrabs>(app, std::move(service));
  const std::pair<std::string_view, Body> rows[] = {
      {kIsRegisteredCommand, is_registered}, {kRegisterCommand, register_keys}, {kUnregisterCommand, unregister_keys}};
  for (const auto& row : rows) {
    app.register_module_command(std::string(row.first),
                                [grabs, body = row.second](fw::ModuleInvoke call, fw::Reply reply) {
                                  try {
                                    body(grabs, std::move(call), reply);
                                  } catch (const fwm::Failure& f) {
                                    reply.reject(json(f.what()));
                                  }
                                });
  }
  app.on_page_reset([weak = std::weak_ptr<PageGrabs>(grabs)](const std::string& label) {
    if (auto g = weak.lock()) release_page(g, label);
  });
  return Ok{};
}

}  // namespace quenzar::shortcuts
