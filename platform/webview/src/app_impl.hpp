#pragma once
// The application's inner state, shared by the framework's translation units. Main thread
// only, except where a member says otherwise.
#include "platform/base/unique_fd.hpp"
#include "platform/webview/answer_parts.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/module_commands.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenzar::fw {

inline constexpr const char* kAppScheme = "quenzar-app";
inline constexpr const char* kAppOrigin = kAppContentOrigin;
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kLog = "quenzar_fw";

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct NativeListener {
  std::uint64_t id;
  std::string event;
  std::shared_ptr<std::function<void(const json&)>> handler;
};

// One listener a page registered through its bridge (main thread only).
struct PageListener {
  std::uint64_t id;
  std::string label;
  std::string event;
};

// Which page each window shows: a number that grows with every new document (any thread).
class PageGenerations {
 public:
  std::uint64_t current(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = by_label_.find(label);
    return it == by_label_.end() ? 0 : it->second;
  }
  void advance(const std::string& label) {
    std::lock_guard lock(mutex_);
    ++by_label_[label];
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> by_label_;
};

struct SingleInstance {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::string bus_name;
};

struct App::Impl {
  App* self = nullptr;
  AppSettings settings;
  Paths paths;
  StateRegistry state;
  std::unique_ptr<Runtime> runtime;
  // Closures queued for the main thread hold a weak reference: they do nothing once the App is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  CommandHandler command_handler;
  ModuleRegistry modules;
  std::function<void(App&)> setup_hook;
  std::function<void(App&, RunEvent)> run_event_handler;
  std::function<void(App&, std::vector<std::string>, std::string)> second_instance_hook;
  std::vector<std::function<void(App&)>> instance_claimed_hooks;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<WindowEntry> windows;  // in creation order
  bool started = false;
  bool ready = false;
  bool exiting = false;
  int exit_status = 0;
  std::vector<std::pair<std::vector<std::string>, std::string>> pending_handovers;
  SingleInstance instance;
  std::vector<std::string> launch_args;
  bool restart_requested = false;

  std::uint64_t next_page_listener_id = 1;
  std::vector<PageListener> page_listeners;
  std::vector<std::function<void(const std::string&)>> page_reset_hooks;
  AnswerParts parts;                  // large answers the pages are fetching
  std::shared_ptr<Room> answer_room;  // what they may take (any thread)
  // Which page each window shows (any thread).
  std::shared_ptr<PageGenerations> pages = std::make_shared<PageGenerations>();
  std::shared_ptr<const base::Fd> data_folder;  // the data folder as checked at start
  std::vector<ExitWrite> exit_writes;
  guint parts_sweep = 0;  // the timer that drops the answers pages stopped asking for

  mutable std::mutex listeners_mutex;  // guards the three members below (any thread)
  std::uint64_t next_listener_id = 1;
  std::vector<NativeListener> listeners;
  std::set<std::string, std::less<>> reserved_events;

  void fire(RunEvent event);
  void request_exit(int status);
  // The exit writes: started without waiting, or waited for until `wait_until`.
  void exit_writes_now(std::optional<std::chrono::steady_clock::time_point> wait_until);
  void reset_page(const std::string& label);
};

// windows.cpp
void create_window(App::Impl& impl, const WindowDefinition& def);
std::string window_start_url(std::string_view url);
std::string_view web_view_label(WebKitWebView* view);  // "" for a view of no window
// web_schemes.cpp
void register_web_schemes(App::Impl& impl);
// events.cpp: delivers to native listeners and to every page that listens (main thread); with
// a target, only to that window's page.
void deliver_event(App::Impl& impl, const std::string& event, const json& payload);
// The same for a value whose members keep their order on the way to pages (native listeners
// get it as a plain value).
void deliver_event(App::Impl& impl, const std::string& event, const ordered_json& payload);
void deliver_event_to(App::Impl& impl, const std::string& label, const std::string& event, const json& payload);
// Registers the event module's commands: listen, unlisten, emit, emit_to (the bridge uses them).
void register_event_module(App& app);
// restart.cpp: starts the program anew once this one is done.
void start_again();
// bridge_script.cpp
std::string bridge_script(std::string_view window_label);
std::string event_dispatch_script(std::string_view event, const json& payload);
std::string event_dispatch_script(std::string_view event, const ordered_json& payload);
// single_instance.cpp
enum class InstanceRole { Primary, Secondary, Lone, Failed };
InstanceRole claim_single_instance(App::Impl& impl, int argc, char** argv);
void release_single_instance(App::Impl& impl);

}  // namespace quenzar::fw
