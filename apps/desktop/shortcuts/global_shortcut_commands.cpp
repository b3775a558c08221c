#include "apps/desktop/shortcuts/global_shortcut_commands.hpp"

#include "apps/desktop/shortcuts/native_shortcuts.hpp"
#include "platform/log/log.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <boost/asio/post.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace quenzar::shortcuts {

namespace {

namespace net = boost::asio;
namespace fwm = fw::modules;
using fw::json;

constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::native";
// Pages send numbers as doubles: a handler id stays exact below 2^53.
constexpr std::int64_t kMaxHandler = (std::int64_t{1} << 53) - 1;

// The page side of the X11 service. Every X call goes through one queue drained on the blocking
// pool, so calls run in the order the pages made them (a reloaded page's release before its new
// register) and no main-loop or runtime thread waits for the X server.
struct PageGrabs : std::enable_shared_from_this<PageGrabs> {
  PageGrabs(fw::App& app, std::shared_ptr<NativeShortcuts> native) : app(app), native(std::move(native)) {}

  fw::App& app;
  std::shared_ptr<NativeShortcuts> native;
  std::map<std::string, std::string> owners;  // accelerator -> window label; touched by queued jobs only

  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (draining_) return;
      draining_ = true;
    }
    net::post(app.runtime().blocking_executor(), [self = shared_from_this()] { self->drain(); });
  }

  // Answers `reply` with what `work` gives in the queue; a Failure or other exception rejects it.
  void answer(fw::Reply reply, std::function<json()> work) {
    enqueue([reply = std::move(reply), work = std::move(work)] {
      try {
        reply.resolve(work());
      } catch (const std::exception& e) {
        reply.reject(json(e.what()));
      }
    });
  }

  void forget_gone(const std::vector<std::string>& accelerators) {
    for (const auto& a : accelerators)
      if (!native->is_registered(a)) owners.erase(a);
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          draining_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;  // guards the two members below
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
};

void check(const Status& s) {
  if (!s) fwm::fail(s.error().message());
}

void is_registered(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  std::string shortcut = fwm::Args(call).text("shortcut");
  g->answer(std::move(reply), [g, shortcut = std::move(shortcut)] { return json(g->native->is_registered(shortcut)); });
}

void register_keys(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  const fwm::Args args(call);
  auto accelerators = args.texts("shortcuts");
  const auto handler = args.integer("handler", 0, kMaxHandler);
  g->answer(std::move(reply), [g, accelerators = std::move(accelerators), handler, label = call.window_label] {
    fw::App* app = &g->app;
    auto deliver = [app, label, handler](const std::string& shortcut, keygrab::KeyState state) {
      const char* name = state == keygrab::KeyState::Pressed ? "Pressed" : "Released";
      app->emit_to(label, kShortcutEvent, json{{"handler", handler}, {"shortcut", shortcut}, {"state", name}});
    };
    check(g->native->register_shortcuts(accelerators, std::move(deliver)));
    for (const auto& a : accelerators) g->owners[a] = label;
    return json(nullptr);
  });
}

void unregister_keys(const std::shared_ptr<PageGrabs>& g, fw::ModuleInvoke call, fw::Reply reply) {
  auto accelerators = fwm::Args(call).texts("shortcuts");
  g->answer(std::move(reply), [g, accelerators = std::move(accelerators)] {
    const Status released = g->native->unregister_shortcuts(accelerators);
    g->forget_gone(accelerators);
    check(released);
    return json(nullptr);
  });
}

// The keys a window's old page registered, released once its new document starts.
void release_page(const std::shared_ptr<PageGrabs>& g, const std::string& label) {
  g->enqueue([g, label] {
    std::vector<std::string> held;
    for (const auto& [accelerator, owner] : g->owners)
      if (owner == label) held.push_back(accelerator);
    if (held.empty()) return;
    if (auto r = g->native->unregister_shortcuts(held); !r)
      log::warn(kTarget, "global_shortcuts: releasing the keys of window {} failed: {}", label, r.error().message());
    g->forget_gone(held);
  });
}

using Body = void (*)(const std::shared_ptr<PageGrabs>&, fw::ModuleInvoke, fw::Reply);

}  // namespace

Status register_global_shortcut_commands(fw::App& app) {
  auto native = app.state().try_get<NativeShortcuts>();
  if (!native) return Error("the global-shortcut commands need the X11 shortcut service registered first");
  auto grabs = std::make_shared<PageGrabs>(app, std::move(native));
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
