#pragma once
// The desktop web-view application framework: one GTK application whose windows show the
// embedded web interface, the command bridge from pages to native code, events both ways,
// a typed state registry, the path service and the asynchronous runtime.
//
// Threading: run() owns the GTK main context on the calling thread; it is the only main loop.
// emit(), exit() and Reply may be used from any thread; a task hands main-thread work over
// with call_on_main (main_call.hpp).
#include "platform/webview/admission.hpp"
#include "platform/webview/answer_parts.hpp"
#include "platform/webview/command_policy.hpp"
#include "platform/webview/scoped_paths.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace quenzar::fw {

using json = nlohmann::json;
// A value whose members keep the order they were written in, on the wire too: for answers and
// events whose key order is fixed (json keeps its keys sorted).
using ordered_json = nlohmann::ordered_json;

// Pages are served from this origin; application paths of window URLs resolve against it.
// Pages call commands with POST requests to "ipc://localhost/<command>" (the policy's
// "connect-src" must admit "ipc:"); window.__QUENZAR__ wraps that.
inline constexpr const char* kAppContentOrigin = "quenzar-app://localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
enum class Theme { Light, Dark };

// One window of the built-in configuration.
struct WindowDefinition {
  std::string label;
  bool create_at_start = true;
  std::string url;                   // application path ("index.html", "/?window=hud") or absolute URL
  std::optional<std::string> title;  // absent: the framework's default title
  double width = 800, height = 600;
  std::optional<double> x, y;  // used only when both are present
  std::optional<double> min_width, min_height, max_width, max_height;
  bool centered = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focused = true, focusable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_below = false, always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<Theme> theme;
  std::optional<Rgba> background_color;
  std::optional<std::string> parent;
  bool drag_drop_enabled = true;
};

// The application's embedded files, as the app-content scheme serves them.
struct AssetSource {
  // Decompressed bytes of the file at `path` (always beginning with "/"), or nothing.
  std::function<std::optional<std::string>(std::string_view path)> lookup;
  // Policy source texts ("'sha256-...'") to add to "script-src" of the page at `path`.
  std::function<std::vector<std::string>(std::string_view path)> script_hashes;
};

// Pixels of an image, 4 bytes per pixel in the order R, G, B, A, row after row.
struct ImageData {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppSettings {
  std::string identifier;  // names the data and log directories
  std::string product_name;
  std::vector<WindowDefinition> windows;  // created in this order at start
  std::optional<std::string> csp;         // content-security policy of served pages
  AssetSource assets;
  std::size_t runtime_threads = 0;  // task threads of the runtime; 0: one per core, at least 2
  // Which window may call which module command ("plugin:...") and with which scope values.
  // Absent or empty: every module command and every page event is refused.
  std::shared_ptr<const CommandPolicy> policy = nullptr;
  std::string version = {};                           // the program's version ("1.2.0")
  std::optional<ImageData> default_window_icon = {};  // every window's icon
  // What answers may take before pages fetch them. An hour of the program's own recording is about
  // 230 MB, the largest answer a page may need; a window may keep one such, and the pages together two.
  RoomLimits answer_limits = {256u << 20, 512u << 20};
  // What pages may hold by resource id (images at their pixels, stores at the 16 MiB their file
  // may reach). The program's own pages hold one store and no image; a window may hold two of the
  // largest images a page may make (64 MiB each), and the pages together twice that.
  RoomLimits held_limits = {128u << 20, 256u << 20};
};

// One command call from a page.
struct Invoke {
  std::string command;
  json args;                 // always an object
  std::string window_label;  // label of the calling web view's window
};

// A file argument that the framework confined before the handler ran (module_commands.hpp):
// the handler gets this in place of the page's text, which is taken out of the arguments.
struct ConfinedFile {
  std::string pointer;    // where the page gave it: "/path", "/options/icon", "/paths/0"
  std::string requested;  // the page's text (joined to its base folder), for messages only
  ScopedPath path;        // open it with open_beneath, so that nothing changes after the check
};

// One admitted call of a module command ("plugin:<module>|<command>").
struct ModuleInvoke {
  std::string command;
  json args;                        // always an object
  std::string window_label;         // the calling web view's window
  std::string target_window;        // window and web-view commands: the checked target; else the caller
  ScopeValues scopes;               // what the call may reach (url_in_scope, path_in_scope)
  std::vector<ConfinedFile> files;  // the file arguments, confined, in argument order
  std::uint64_t page = 0;           // the calling page (App::page_generation) when the call came
};

// Answer of one call. Exactly the first resolve/reject takes effect; later ones are ignored.
// Usable from any thread: the answer is delivered on the main thread. A Reply dropped without
// an answer rejects the call, so a page never waits for ever.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  void resolve(json value) const;
  // Resolves with raw bytes: the page receives a Uint8Array, with no JSON text to write out or
  // parse (a file's contents). A reply made by make_reply answers them as a JSON list of numbers.
  void resolve_bytes(std::string bytes) const;
  // The same, its members on the wire in the order they were written (a constrained template, so
  // that a plain value never has two ways to convert).
  template <class T>
  requires std::same_as<T, ordered_json>
  void resolve(const T& value) const { resolve_ordered(value); }
  void reject(json error) const;  // the page's promise rejects with this value unchanged
  // Why an answer of `bytes` would be refused for want of room (answer_parts.hpp) if it were made
  // now; nothing when it would go out. For work that knows its answer's size before making it.
  std::optional<std::string> refusal_for(std::size_t bytes) const;

 private:
  void resolve_ordered(const ordered_json& value) const;
  std::shared_ptr<State> state_;
};

// A Reply whose answer goes to `on_answer(ok, value)`, called once on the answering thread;
// dropped unanswered it delivers (false, "command <command> not found"). For calling command
// handlers without a web view (tests, native callers).
Reply make_reply(std::string command, std::function<void(bool ok, json value)> on_answer);
// The same, with raw bytes (resolve_bytes) going to `on_bytes` unconverted.
Reply make_reply(std::string command, std::function<void(bool ok, json value)> on_answer,
                 std::function<void(std::string bytes)> on_bytes);

// The framework's own answer for a command argument that is missing or of the wrong type:
// a JSON string naming the command, the argument and what is wrong with it.
json invalid_argument_error(std::string_view command, std::string_view key, std::string_view problem);

using CommandHandler = std::function<void(Invoke, Reply)>;
using ModuleCommandHandler = std::function<void(ModuleInvoke, Reply)>;

enum class RunEvent { Ready, ExitRequested, Exit };

struct Paths {
  std::string app_data_dir;  // $XDG_DATA_HOME/<identifier> (~/.local/share/<identifier>)
  std::string app_log_dir;   // <app_data_dir>/logs
  std::string resource_dir;  // directory of the running executable
};
Paths resolve_paths(std::string_view identifier);

class StateRegistry;
class Runtime;

}  // namespace quenzar::fw

namespace quenzar::base {
struct Fd;
}

namespace quenzar::fw {

class App {
 public:
  // Throws std::runtime_error when the data folder cannot be made this user's alone.
  explicit App(AppSettings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- before run() ---
  // The program's own commands: every name without the "plugin:" prefix, from every window.
  void on_command(CommandHandler handler);
  // The handler of one module command. It runs only for calls the policy admits; an admitted
  // command without a handler answers that it is not available.
  void register_module_command(std::string command, ModuleCommandHandler handler);
  // Runs once when the application is ready, after every create-at-start window exists.
  void on_setup(std::function<void(App&)> hook);
  // Ready, ExitRequested (also from SIGINT/SIGTERM and the last window closing), Exit.
  void on_run_event(std::function<void(App&, RunEvent)> handler);
  // Single instance: a second launch hands its arguments and working directory to the first
  // one over D-Bus and exits; the first instance calls this hook on its main thread.
  void on_second_instance(std::function<void(App&, std::vector<std::string> args, std::string cwd)> hook);
  // Runs on the main thread once run() knows this launch keeps running (it holds the single
  // instance, or no check was possible), before the main loop starts. A launch that hands over to
  // a running instance never runs it: what only the running program needs starts here.
  void on_instance_claimed(std::function<void(App&)> hook);

  // Work the pages were told is done that must reach the disk before the process ends (a store's
  // change not yet written). The step runs on the main thread twice: when the exit is requested,
  // before the program's own exit steps, to start its writes without waiting (no deadline); and
  // once the loop has ended, to write what came since and wait for all of it until the deadline
  // (kExitWriteLimit after the loop's end). What fails or is not done by then, the step logs.
  using ExitWrite = std::function<void(std::optional<std::chrono::steady_clock::time_point> wait_until)>;
  void on_exit_write(ExitWrite step);
  static constexpr std::chrono::seconds kExitWriteLimit{5};

  // Runs the main loop; returns the process exit status. Every normal end comes through here (the
  // exit and restart commands, SIGINT and SIGTERM, the last window closed), so that the exit
  // writes are done before the status is returned and the process may end.
  int run(int argc, char** argv);

  // --- any time ---
  // Sends an event to native listeners and to every page that listens to it (thread-safe).
  void emit(std::string_view event, const json& payload);
  // The same, its members reaching pages in the order they were written.
  template <class T>
  requires std::same_as<T, ordered_json>
  void emit(std::string_view event, const T& payload) { emit_ordered(event, payload); }
  // Sends an event to one window's page, when it listens to it (thread-safe).
  void emit_to(std::string_view window_label, std::string_view event, const json& payload);
  // A page receives the events it listens to: its bridge registers each listener here, and a
  // new document in the window drops them. Main thread only.
  std::uint64_t add_page_listener(std::string_view window_label, std::string event);
  bool remove_page_listener(std::string_view window_label, std::uint64_t id);
  // Called on the main thread when a window starts showing a new document: what its old page
  // held (listeners, resources) is gone.
  void on_page_reset(std::function<void(const std::string& window_label)> hook);
  // Which page window `label` shows: a number that grows with every new document (thread-safe).
  // What is made for a page whose number has moved on since its call came is of no use to anyone.
  std::uint64_t page_generation(std::string_view window_label) const;
  // Native listener for events: the program's own (emit) and those pages emit ("hud:log", ...);
  // called on the main thread.
  std::uint64_t listen(std::string event, std::function<void(const json& payload)> handler);
  // Events only the program sends (deep links, shortcut activations, every event a module
  // declares): a page that emits one of these names is refused, by whichever route, so nothing a
  // page sends can pass for them with a native listener or another page. Thread-safe.
  void reserve_events(const std::vector<std::string>& events);
  bool is_reserved_event(std::string_view event) const;
  void unlisten(std::uint64_t id);
  // Asks the loop to end with this status (thread-safe); goes through ExitRequested.
  void exit(int status);

  GtkWindow* window(std::string_view label) const;    // main thread only; nullptr when absent
  GtkWidget* web_view(std::string_view label) const;  // the window's WebKitWebView; main thread only
  // Labels of the windows that exist, in creation order. Main thread only.
  std::vector<std::string> window_labels() const;
  // The arguments run() was given, the program's name left out.
  const std::vector<std::string>& launch_args() const;
  // Ends the loop like exit(0) and then starts the program anew, without arguments (thread-safe).
  void restart();
  const AppSettings& settings() const;
  const Paths& paths() const;
  // The data folder as it was checked at start, open: what lies beneath it is reached through
  // this, never again by its name, which another folder could have taken since. Null when the
  // settings name no data folder.
  const std::shared_ptr<const base::Fd>& data_folder() const;
  StateRegistry& state();
  Runtime& runtime();

  struct Impl;

 private:
  void emit_ordered(std::string_view event, const ordered_json& payload);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenzar::fw
