// The updater module's page side, over the self-update library: the program's release check,
// download (verified as it arrives) and installation of an AppImage. Each call runs on a thread
// of its own: a download holds no worker of the runtime.
//   check -> null when no newer release is offered, else {rid, version, currentVersion, body,
//            date} with the release held under rid
//   download {rid} -> null (the verified package waits beside the installed file)
//   install {rid} -> null (a downloaded package replaces the installed file)
//   download_and_install {rid} -> null
#include "platform/webview/modules/resources.hpp"

#include "platform/update/repair.hpp"
#include "platform/update/updater.hpp"
#include "platform/base/result.hpp"
#include "platform/webview/state.hpp"

#include <mutex>

namespace quenzar::fw::modules {

namespace {

struct OfferedRelease {
  update::Release release;
  std::mutex mutex;
  std::optional<update::DownloadedPackage> package;
};

std::shared_ptr<update::UpdaterModule> updater_module(App& app) {
  return module_state<update::UpdaterModule>(app, "updater");
}

// Runs `work` on an update thread and answers with its value or its Failure.
void on_update_thread(Reply reply, std::function<json()> work) {
  const bool started = update::run_update_task([reply, work = std::move(work)] {
    try {
      reply.resolve(work());
    } catch (const std::exception& e) {
      reply.reject(json(e.what()));
    }
  });
  if (!started) reply.reject(json("cannot start a thread for the update"));
}

update::Updater make_updater(const update::UpdaterModule& module, const std::string& version) {
  auto updater = module.make_updater(version);
  if (!updater) fail(updater.error().full());
  return std::move(updater).value();
}

void check(App& app, ModuleInvoke call, Reply reply) {
  (void)resources(app);
  on_update_thread(reply, [table = app.state().try_get<ResourceTable>(), module = updater_module(app),
                           version = app.settings().version, label = call.window_label, page = call.page] {
    auto offered = make_updater(*module, version).check();
    if (!offered) fail(offered.error().full());
    if (!*offered) return json(nullptr);
    auto held = std::make_shared<OfferedRelease>();
    held->release = std::move(**offered);
    const auto& r = held->release;
    json answer{{"version", r.version.text},
                {"currentVersion", r.current_version.text},
                {"body", r.notes ? json(*r.notes) : json(nullptr)},
                {"date", r.pub_date ? json(*r.pub_date) : json(nullptr)}};
    answer["rid"] = table->add(label, page, std::move(held));
    return answer;
  });
}

void download(App& app, ModuleInvoke call, Reply reply) {
  auto held = resource_arg<OfferedRelease>(app, call, Args(call), "update release");
  on_update_thread(reply, [module = updater_module(app), version = app.settings().version, held] {
    std::lock_guard lock(held->mutex);
    auto package = make_updater(*module, version).download(held->release);
    if (!package) fail(package.error().full());
    held->package.emplace(std::move(package).value());
    return json(nullptr);
  });
}

void install(App& app, ModuleInvoke call, Reply reply) {
  auto held = resource_arg<OfferedRelease>(app, call, Args(call), "update release");
  on_update_thread(reply, [module = updater_module(app), version = app.settings().version, held] {
    std::lock_guard lock(held->mutex);
    if (!held->package) fail("the release " + held->release.version.text + " has not been downloaded");
    auto package = std::move(*held->package);
    held->package.reset();
    if (auto done = make_updater(*module, version).install(std::move(package)); !done) fail(done.error().full());
    return json(nullptr);
  });
}

void download_and_install(App& app, ModuleInvoke call, Reply reply) {
  auto held = resource_arg<OfferedRelease>(app, call, Args(call), "update release");
  on_update_thread(reply, [module = updater_module(app), version = app.settings().version, held] {
    std::lock_guard lock(held->mutex);
    if (auto done = make_updater(*module, version).download_and_install(held->release); !done)
      fail(done.error().full());
    return json(nullptr);
  });
}

constexpr Command kCommands[] = {
    {"check", check}, {"download", download}, {"download_and_install", download_and_install}, {"install", install}};

}  // namespace

extern const Module kUpdaterModule{"updater", kCommands};

Status register_updater_state(App& app, const json& settings) {
  if (!app.state().manage(update::UpdaterModule::from_settings(settings)))
    return Error("the updater module is already registered");
  return Ok{};
}

}  // namespace quenzar::fw::modules
