// The application object: its construction and teardown, run() with the single-instance claim, the
// GTK main loop, exit signals and the writes made at exit, events, listeners, restart and exit.
#include "platform/webview/src/app_impl.hpp"
#include "platform/webview/src/main_thread.hpp"

#include "platform/base/private_dir.hpp"
#include "platform/log/log.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <stdexcept>
#include <thread>

namespace quenzar::fw {

namespace {

std::size_t runtime_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

gboolean on_exit_signal(gpointer data) {
  static_cast<App::Impl*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

void on_window_removed(GtkApplication* app, GtkWindow*, gpointer data) {
  if (!gtk_application_get_windows(app)) static_cast<App::Impl*>(data)->request_exit(0);
}

void on_activate(GApplication*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (impl.started) return;
  impl.started = true;

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", (impl.paths.app_data_dir + "/webview").c_str(), "base-cache-directory",
      (impl.paths.app_data_dir + "/webview-cache").c_str(), nullptr);
  impl.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  register_web_schemes(impl);

  if (const auto& icon = impl.settings.default_window_icon;
      icon && icon->width && icon->height && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  for (const auto& def : impl.settings.windows)
    if (def.create_at_start) create_window(impl, def);

  if (impl.setup_hook) {
    try {
      impl.setup_hook(*impl.self);
    } catch (const std::exception& e) {
      log::error(kLog, "setup failed: {}", e.what());
      impl.request_exit(1);
      return;
    }
  }
  impl.ready = true;
  impl.fire(RunEvent::Ready);
  auto pending = std::move(impl.pending_handovers);
  for (auto& [args, cwd] : pending)
    if (impl.second_instance_hook && !impl.exiting)
      impl.second_instance_hook(*impl.self, std::move(args), std::move(cwd));
}

}  // namespace

void App::Impl::fire(RunEvent event) {
  if (run_event_handler) run_event_handler(*self, event);
}

void App::Impl::request_exit(int status) {
  if (exiting) return;
  exiting = true;
  exit_status = status;
  // The writes start now, beside the program's own exit steps, which may take seconds.
  exit_writes_now(std::nullopt);
  fire(RunEvent::ExitRequested);
  if (gtk_app) g_application_quit(G_APPLICATION(gtk_app));
}

void App::Impl::exit_writes_now(std::optional<std::chrono::steady_clock::time_point> wait_until) {
  for (const auto& step : exit_writes) {
    try {
      step(wait_until);
    } catch (const std::exception& e) {
      log::error(kLog, "a write before the exit failed: {}", e.what());
    }
  }
}

App::App(AppSettings settings) : impl_(std::make_unique<Impl>()) {
  detail::mark_main_thread();
  impl_->self = this;
  impl_->paths = resolve_paths(settings.identifier);
  // The data folder holds the pages' storage, the logs and the stores: only this user may enter it,
  // also when an earlier version left it open to others. A user may keep it elsewhere through a
  // link to a folder of their own; anything that is not theirs stops the start, before any page
  // writes there, and so does a way to it that another user could change (a folder of theirs, or
  // one they may write to, on the way). The folder stays open: what lies beneath it is reached
  // from the folder that was checked.
  if (!impl_->paths.app_data_dir.empty()) {
    const auto refused = [](const Error& e) {
      return std::runtime_error("the data folder cannot be used: " + e.full());
    };
    if (auto held = base::check_way_held(impl_->paths.app_data_dir); !held) throw refused(held.error());
    auto dir = base::open_private_dir(impl_->paths.app_data_dir, base::DirLink::FollowOwn);
    if (!dir) throw refused(dir.error());
    impl_->data_folder = std::make_shared<const base::Fd>(*dir);
  }
  const std::size_t threads = settings.runtime_threads ? settings.runtime_threads : runtime_threads();
  impl_->answer_room = std::make_shared<Room>(settings.answer_limits);
  impl_->settings = std::move(settings);
  impl_->runtime = std::make_unique<Runtime>(threads);
  register_event_module(*this);
}

App::~App() {
  // Windows first: their web views refer to the context and to this object. Closing them now
  // is no exit request.
  impl_->exiting = true;
  while (!impl_->windows.empty()) gtk_widget_destroy(GTK_WIDGET(impl_->windows.back().window));
  release_single_instance(*impl_);
  if (impl_->parts_sweep) g_source_remove(impl_->parts_sweep);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->gtk_app) g_object_unref(impl_->gtk_app);
  impl_->runtime.reset();
}

void App::on_command(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void App::register_module_command(std::string command, ModuleCommandHandler handler) {
  impl_->modules.add(std::move(command), std::move(handler));
}
void App::on_page_reset(std::function<void(const std::string&)> hook) {
  impl_->page_reset_hooks.push_back(std::move(hook));
}
std::uint64_t App::page_generation(std::string_view window_label) const { return impl_->pages->current(window_label); }
void App::on_exit_write(ExitWrite step) { impl_->exit_writes.push_back(std::move(step)); }
void App::on_setup(std::function<void(App&)> hook) { impl_->setup_hook = std::move(hook); }
void App::on_run_event(std::function<void(App&, RunEvent)> handler) { impl_->run_event_handler = std::move(handler); }
void App::on_second_instance(std::function<void(App&, std::vector<std::string>, std::string)> hook) {
  impl_->second_instance_hook = std::move(hook);
}
void App::on_instance_claimed(std::function<void(App&)> hook) {
  impl_->instance_claimed_hooks.push_back(std::move(hook));
}

int App::run(int argc, char** argv) {
  Impl& impl = *impl_;
  detail::mark_main_thread();
  detail::set_main_loop_finished(false);
  impl.launch_args.assign(argv + std::min(argc, 1), argv + std::max(argc, 0));
  switch (claim_single_instance(impl, argc, argv)) {
    case InstanceRole::Secondary:
      return 0;
    case InstanceRole::Failed:
      return 1;
    case InstanceRole::Primary:
    case InstanceRole::Lone:
      break;
  }
  for (auto& hook : impl.instance_claimed_hooks) hook(*this);

  // No application id: uniqueness is ours (above), and GApplication must not parse our arguments.
  impl.gtk_app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl.gtk_app, "activate", G_CALLBACK(on_activate), &impl);
  g_signal_connect(impl.gtk_app, "window-removed", G_CALLBACK(on_window_removed), &impl);
  g_application_hold(G_APPLICATION(impl.gtk_app));
  const guint sigint = g_unix_signal_add(SIGINT, on_exit_signal, &impl);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_exit_signal, &impl);

  char* program[] = {argc > 0 ? argv[0] : const_cast<char*>("quenzar"), nullptr};
  if (!impl.exiting) g_application_run(G_APPLICATION(impl.gtk_app), 1, program);

  g_source_remove(sigint);
  g_source_remove(sigterm);
  impl.fire(RunEvent::Exit);
  // Answers and other work already queued for the main thread still go out.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // What the pages were told is saved reaches the disk before the process may end, and before a
  // restarted program reads it. No timer is left to do it: the loop has ended.
  impl.exit_writes_now(std::chrono::steady_clock::now() + kExitWriteLimit);
  detail::set_main_loop_finished(true);
  if (impl.restart_requested) {
    // The new process must find the instance name free, or it would hand itself over to us.
    release_single_instance(impl);
    start_again();
  }
  return impl.exit_status;
}

namespace {

// Events are delivered on the main thread; one sent from elsewhere is dropped if the app is gone by then.
template <class Payload>
void emit_from_any_thread(App::Impl& app, std::string_view event, const Payload& payload) {
  auto deliver = [alive = std::weak_ptr<int>(app.alive), impl = &app, event = std::string(event), payload] {
    if (!alive.expired()) deliver_event(*impl, event, payload);
  };
  detail::run_on_main_thread(std::move(deliver));
}

}  // namespace

void App::emit(std::string_view event, const json& payload) { emit_from_any_thread(*impl_, event, payload); }

void App::emit_ordered(std::string_view event, const ordered_json& payload) {
  emit_from_any_thread(*impl_, event, payload);
}

std::uint64_t App::listen(std::string event, std::function<void(const json&)> handler) {
  std::lock_guard lock(impl_->listeners_mutex);
  const auto id = impl_->next_listener_id++;
  impl_->listeners.push_back(
      {id, std::move(event), std::make_shared<std::function<void(const json&)>>(std::move(handler))});
  return id;
}

void App::reserve_events(const std::vector<std::string>& events) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->reserved_events.insert(events.begin(), events.end());
}

bool App::is_reserved_event(std::string_view event) const {
  std::lock_guard lock(impl_->listeners_mutex);
  return impl_->reserved_events.contains(event);
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->listeners_mutex);
  std::erase_if(impl_->listeners, [&](const NativeListener& l) { return l.id == id; });
}

void App::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
  auto deliver = [alive = std::weak_ptr<int>(impl_->alive), impl = impl_.get(), label = std::string(window_label),
                  event = std::string(event), payload] {
    if (!alive.expired()) deliver_event_to(*impl, label, event, payload);
  };
  detail::run_on_main_thread(std::move(deliver));
}

std::uint64_t App::add_page_listener(std::string_view window_label, std::string event) {
  const auto id = impl_->next_page_listener_id++;
  impl_->page_listeners.push_back({id, std::string(window_label), std::move(event)});
  return id;
}

bool App::remove_page_listener(std::string_view window_label, std::uint64_t id) {
  return std::erase_if(impl_->page_listeners,
                       [&](const PageListener& l) { return l.id == id && l.label == window_label; }) > 0;
}

void App::restart() {
  auto request = [alive = std::weak_ptr<int>(impl_->alive), impl = impl_.get()] {
    if (alive.expired()) return;
    impl->restart_requested = true;
    impl->request_exit(0);
  };
  if (detail::on_main_thread() && impl_->gtk_app)
    request();
  else
    detail::post_to_main(std::move(request));
}

void App::exit(int status) {
  auto request = [alive = std::weak_ptr<int>(impl_->alive), impl = impl_.get(), status] {
    if (!alive.expired()) impl->request_exit(status);
  };
  if (detail::on_main_thread() && impl_->gtk_app)
    request();
  else
    detail::post_to_main(std::move(request));
}

GtkWindow* App::window(std::string_view label) const {
  for (const auto& w : impl_->windows)
    if (w.label == label) return w.window;
  return nullptr;
}

GtkWidget* App::web_view(std::string_view label) const {
  for (const auto& w : impl_->windows)
    if (w.label == label) return GTK_WIDGET(w.view);
  return nullptr;
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : impl_->windows) out.push_back(w.label);
  return out;
}

const std::vector<std::string>& App::launch_args() const { return impl_->launch_args; }

const AppSettings& App::settings() const { return impl_->settings; }
const Paths& App::paths() const { return impl_->paths; }
const std::shared_ptr<const base::Fd>& App::data_folder() const { return impl_->data_folder; }
StateRegistry& App::state() { return impl_->state; }
Runtime& App::runtime() { return *impl_->runtime; }

}  // namespace quenzar::fw
