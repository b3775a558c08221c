// The module bridge rig: the application with the program's windows and policy, the test page's
// calls and events, fake bus services and xdg-open, dialog answers and small data helpers.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "apps/desktop/config/permissions.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace quenzar::fw::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// run_rig starts the tests only once as many different labels have reported ready as this list
// holds, so every label here needs a window whose page loads the driver.
const std::vector<std::string> kWindows{"hud", "pill", "notification", "main"};
constexpr const char* kIdentifier = "com.quenzar.modules-probe";

// The script comes from its own asset because the policy set in rig_settings, script-src 'self',
// would block an inline one.
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>probe</title>"
    "<script type=\"module\" src=\"/driver.js\"></script></head><body></body></html>";

// Runs the calls it is given in order and reports their answers; forwards the events it listens to.
constexpr const char* kDriver = R"JS(
const q = window.__QUENZAR__;
const label = q.windowLabel;
// Raw bytes as numbers, or a large answer as its length and FNV-1a hash.
const fnv1a = (bytes) => {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
};
const answerOf = (value) => !(value instanceof Uint8Array) ? value
  : value.length <= 4096 ? { uint8array: Array.from(value) } : { uint8array_fnv1a: fnv1a(value), length: value.length };
window.__probe = {
  async run(id, calls) {
    const results = [];
    for (const [command, args] of calls) {
      try {
        const value = await q.invoke(command, args);
        results.push({ ok: answerOf(value) });
      } catch (e) { results.push({ err: e }); }
    }
    await q.emit("probe:result", { id, results });
  },
  fire(calls) {
    for (const [command, args] of calls) q.invoke(command, args).catch(() => {});
  },
  async emit(id, event, payload) {
    let results = [{ ok: null }];
    try { await q.emit(event, payload); } catch (e) { results = [{ err: e }]; }
    await q.emit("probe:result", { id, results });
  },
  // A request with a body of the test's own text, as a page could send it without the bridge.
  async raw(id, url, body) {
    const response = await fetch(url, { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" }, body });
    await q.emit("probe:result", { id, results: [{ status: response.status, text: await response.text() }] });
  },
  async listen(id, event) {
    let results = [];
    try { await q.listen(event, ({ payload }) => q.emit("probe:event", { label, event, payload })); }
    catch (e) { results = [{ err: e }]; }
    await q.emit("probe:result", { id, results });
  },
};
q.emit("probe:ready", { label });
)JS";

// Points at the App on run_rig's stack and is null again once the loop has ended. rig_app() and
// evaluate() dereference it unchecked, so they may be called only in between.
App* g_app = nullptr;
std::shared_ptr<const CommandPolicy> g_policy;
fs::path g_log_dir, g_bin_dir;

// Guards the results, events, ready labels and id counter below, which the bridge listeners write
// and the test thread reads. It is not recursive, so no helper that locks it may be called while
// it is held.
std::mutex g_mutex;
// One condition serves waits for pages, results and events alike, so listeners use notify_all and
// each waiter checks its own predicate.
std::condition_variable g_changed;
// Results by request id. Entries stay after being read, so asking twice for the same id gives the
// same answer.
std::map<int, json> g_results;
std::vector<json> g_events;
std::set<std::string> g_ready;
// Starts at 1 because the result listener files a message without an id under 0, which must not
// pass for a real request.
int g_next_id = 1;

// Works on a copy of the configured policy, so `adjust` (which may be empty) changes only this
// run. The result is const because the application and rig_policy() share it.
std::shared_ptr<const CommandPolicy> program_policy(const std::function<void(CommandPolicy&)>& adjust) {
  auto policy = std::make_shared<CommandPolicy>(config::command_policy());
  if (adjust) adjust(*policy);
  return policy;
}

AppSettings rig_settings(std::shared_ptr<const CommandPolicy> policy) {
  AppSettings s;
  s.identifier = kIdentifier;
  s.product_name = "Probe";
  s.version = "1.2.0";
  s.policy = std::move(policy);
  // connect-src needs ipc: because the driver's raw() fetches such URLs directly from the page.
  s.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";
  s.assets = fixed_assets({{"/index.html", kPage}, {"/driver.js", kDriver}});
  // Room for the pixels of the largest image (64 MiB) in one window, and few enough that a test
  // reaches both limits with a handful of calls.
  s.answer_limits = RoomLimits{80u << 20, 144u << 20};
  // Four bytes for each pixel: 32 * 32 * 4 = 4096 bytes, all with the value 200.
  ImageData icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  s.default_window_icon = icon;
  for (const auto& label : kWindows) {
    WindowDefinition w;
    w.label = label;
    const bool main = label == "main";
    w.url = "/index.html?window=" + label;
    w.width = main ? 640 : 300;
    w.height = main ? 480 : 120;
    // Only "main" starts visible and focused. The other windows stay hidden, yet their pages must
    // load too, since run_rig waits for them.
    w.visible = w.focused = main;
    w.always_on_top = w.skip_taskbar = w.transparent = !main;
    w.decorations = main;
    w.resizable = main;
    s.windows.push_back(std::move(w));
  }
  return s;
}

// The desktop a test expects: a download folder, a messages locale, a fake xdg-open first on PATH,
// an icon in the resource folder, and the log in a file of its own.
void prepare_environment() {
  const fs::path home = getenv("HOME");
  const fs::path config = getenv("XDG_CONFIG_HOME") ? fs::path(getenv("XDG_CONFIG_HOME")) : home / ".config";
  fs::create_directories(home / "Downloads");
  write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // LC_ALL overrides every single locale category, so with it set the LC_MESSAGES value below
  // would have no effect.
  unsetenv("LC_ALL");
  setenv("LC_MESSAGES", "pt_BR.UTF-8", 1);

  g_bin_dir = home / "probe-bin";
  // Logs each argument followed by the byte 0x1f (\037) and ends each call with a newline, the
  // form xdg_open_calls() splits. Logging comes before the case, so failing and hanging calls are
  // recorded too: an address containing "fail" exits with 4, one containing "hang" keeps running
  // for 60 s.
  write_text(g_bin_dir / "xdg-open",
             "#!/bin/sh\n"
             "( for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n' ) >> \"" +
                 (home / "xdg-open.log").string() +
                 "\"\n"
                 "case \"$1\" in *fail*) exit 4 ;; *hang*) exec sleep 60 ;; esac\nexit 0\n");
  // write_text creates a plain file; without the execute bit the lookup on PATH would pass over
  // this script.
  fs::permissions(g_bin_dir / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (g_bin_dir.string() + ":" + getenv("PATH")).c_str(), 1);

  std::error_code ec;
  const fs::path resources = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const json png = png_bytes(4, 4);
  std::string bytes;
  // png_bytes answers a JSON array of numbers, which is turned back into raw bytes for the file.
  for (const auto& b : png) bytes.push_back(static_cast<char>(b.get<int>()));
  write_text(resources / icon_file_name(), bytes);

  g_log_dir = home / "probe-log";
  log::Config config_log;
  config_log.default_level = log::Level::Warn;
  config_log.targets = {{"webview", log::Level::Warn}};
  config_log.file = log::FileOutput{g_log_dir, "probe"};
  // A log that cannot be configured is only reported; the run goes on, and tests that read
  // log_file() then find out.
  if (auto failed = log::configure(config_log)) std::fprintf(stderr, "log: %s\n", failed->c_str());
}

// GTK and WebKit may be used only on the main thread, hence run_on_main. No callback is passed, so
// the script's value and errors are dropped and a page can answer only through its probe events.
// For a window without a web view nothing runs, and the caller's wait times out.
void evaluate(const std::string& window, const std::string& script) {
  quenzar::test::run_on_main([&] {
    if (GtkWidget* view = g_app->web_view(window))
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

int next_id() {
  std::lock_guard lock(g_mutex);
  return g_next_id++;
}

}  // namespace

int run_rig(int argc, char** argv, RigOptions options, std::function<int()> tests) {
  // Comes first because the application and the processes it starts take over PATH, locale and
  // folders from this environment.
  prepare_environment();
  g_policy = program_policy(options.adjust_policy);
  App app(rig_settings(g_policy));
  g_app = &app;
  if (options.prepare) options.prepare(app);
  app.on_setup([&](App& a) {
    // The driver emits probe:ready once per page load, so this listener has to be in place before
    // the first page runs.
    a.listen("probe:ready", [](const json& p) {
      std::lock_guard lock(g_mutex);
      g_ready.insert(p.value("label", ""));
      g_changed.notify_all();
    });
    a.listen("probe:result", [](const json& p) {
      std::lock_guard lock(g_mutex);
      g_results[p.value("id", 0)] = p.value("results", json::array());
      g_changed.notify_all();
    });
    a.listen("probe:event", [](const json& p) {
      std::lock_guard lock(g_mutex);
      g_events.push_back(p);
      g_changed.notify_all();
    });
    if (options.setup) options.setup(a);
  });
  app.on_run_event([tests](App& a, RunEvent e) {
    if (e != RunEvent::Ready) return;
    // The tests block on the condition and on work sent to the main thread, so they need a thread
    // of their own while the loop runs. It is detached so that this handler can return; `tests` is
    // copied into it.
    std::thread([&a, tests] {
      std::unique_lock lock(g_mutex);
      const bool loaded = g_changed.wait_for(lock, 60s, [] { return g_ready.size() == kWindows.size(); });
      std::string ready;
      for (const auto& label : g_ready) ready += " " + label;
      // The tests take the same mutex in next_id() and results_of(), so holding it any longer
      // would deadlock at their first call.
      lock.unlock();
      if (!loaded) {
        std::fprintf(stderr, "the test pages did not load (ready:%s)\n", ready.empty() ? " none" : ready.c_str());
        return a.exit(1);
      }
      a.exit(tests());
    }).detach();
  });
  // The application sees only the program name and launch_args; other arguments of the test
  // program, such as gtest's flags, do not reach it.
  std::vector<char*> args{argv[0]};
  // These pointers lead into options.launch_args, which must stay unchanged until run() returns.
  for (auto& a : options.launch_args) args.push_back(a.data());
  const int status = app.run(static_cast<int>(args.size()), args.data());
  std::error_code ec;
  // Takes away the icon prepare_environment wrote beside the test program. With the error code, a
  // file already gone does not throw.
  fs::remove(fs::read_symlink("/proc/self/exe", ec).parent_path() / icon_file_name(), ec);
  g_app = nullptr;
  return status;
}

App& rig_app() { return *g_app; }
// The process id keeps two simultaneous runs of the same test program from overwriting or removing
// each other's icon.
std::string icon_file_name() { return "probe-icon-" + std::to_string(::getpid()) + ".png"; }
const CommandPolicy& rig_policy() { return *g_policy; }

// Returns without waiting for the answers; pass the id to results_of(). With id 7, one call of
// plugin:app|name without arguments becomes window.__probe.run(7, [["plugin:app|name",{}]]);
int start_calls(const std::string& window, const std::vector<Call>& list) {
  const int id = next_id();
  json encoded = json::array();
  for (const auto& [command, args] : list) encoded.push_back(json::array({command, args}));
  evaluate(window, "window.__probe.run(" + std::to_string(id) + ", " + encoded.dump() + ");");
  return id;
}

void fire_calls(const std::string& window, const std::vector<Call>& list) {
  json encoded = json::array();
  for (const auto& [command, args] : list) encoded.push_back(json::array({command, args}));
  evaluate(window, "window.__probe.fire(" + encoded.dump() + ");");
}

bool reload_page(const std::string& window) {
  {
    std::lock_guard lock(g_mutex);
    // The old page's entry must go before the reload, or the wait below would succeed at once. The
    // block frees the mutex again so that the ready listener can take it. Listeners the old page
    // registered are lost with its script, so call listen_in again afterwards.
    g_ready.erase(window);
  }
  quenzar::test::run_on_main([&] {
    if (GtkWidget* view = g_app->web_view(window)) webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
  });
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, 60s, [&] { return g_ready.count(window) > 0; });
}

json results_of(int id, std::chrono::seconds limit) {
  std::unique_lock lock(g_mutex);
  // The limit counts from this call and covers the whole list of calls. A timeout gives an array
  // with one error, so callers may still take element [0].
  if (!g_changed.wait_for(lock, limit, [&] { return g_results.count(id) > 0; }))
    return json::array({{{"err", "the page did not answer in time"}}});
  return g_results[id];
}

json calls(const std::string& window, const std::vector<Call>& list) { return results_of(start_calls(window, list)); }

json page_emit(const std::string& window, const std::string& event, const json& payload) {
  const int id = next_id();
  // dump() quotes and escapes the event name, so a name such as a"b arrives as the JavaScript
  // string "a\"b" and cannot break the script.
  evaluate(window,
           "window.__probe.emit(" + std::to_string(id) + ", " + json(event).dump() + ", " + payload.dump() + ");");
  return results_of(id)[0];
}

// The answer has "status" and "text" instead of "ok" or "err", except after a timeout, when it is
// the error of results_of. The body must be valid UTF-8, since dump() throws otherwise.
json raw_call(const std::string& window, const std::string& url, const std::string& body) {
  const int id = next_id();
  evaluate(window,
           "window.__probe.raw(" + std::to_string(id) + ", " + json(url).dump() + ", " + json(body).dump() + ");");
  return results_of(id)[0];
}

json ok(json pattern) { return json{{"ok", std::move(pattern)}}; }
// err("File exists") becomes {"err": {"$contains": "File exists"}}, which needs a string error
// holding that text; "<any>" accepts an error of any type.
json err(const std::string& text) { return json{{"err", text == "<any>" ? json("<any>") : json{{"$contains", text}}}}; }
// The text holds no wildcard, so matches() compares the whole refusal, not a part of it.
json refused(const std::string& command) { return json{{"err", "Command " + command + " not allowed by ACL"}}; }

// Walks pattern and value together. A string that is no wildcard falls through to the plain
// comparison at the end.
bool matches(const json& pattern, const json& value) {
  if (pattern.is_string()) {
    const auto& p = pattern.get_ref<const std::string&>();
    if (p == "<any>") return true;
    if (p == "<string>") return value.is_string();
    if (p == "<number>") return value.is_number();
    if (p == "<object>") return value.is_object();
  }
  // Has to come before the general object case, which would look for a key named "$contains" in
  // the value.
  if (pattern.is_object() && pattern.size() == 1 && pattern.contains("$contains"))
    return value.is_string() &&
           value.get<std::string>().find(pattern["$contains"].get<std::string>()) != std::string::npos;
  if (pattern.is_object()) {
    if (!value.is_object()) return false;
    // Keys of the value that the pattern does not name are ignored, so {} matches any object.
    // contains() must be asked first, as reading a missing key of a const json is undefined.
    for (const auto& [key, p] : pattern.items())
      if (!value.contains(key) || !matches(p, value[key])) return false;
    return true;
  }
  if (pattern.is_array()) {
    // Unlike objects, arrays must agree in length and order, so [] matches only an empty array.
    if (!value.is_array() || value.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
      if (!matches(pattern[i], value[i])) return false;
    return true;
  }
  return pattern == value;
}

void run_table(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Each row is answered before the next is sent, so a row may build on the effect of an earlier
    // one. A row whose args are {} holds null, which is sent as an empty object.
    const json got = calls(row.window, {{"plugin:" + row.command, row.args.is_null() ? json::object() : row.args}})[0];
    EXPECT_TRUE(matches(row.expect, got)) << row.window << " " << row.command << " " << row.args.dump() << "\n  want "
                                          << row.expect.dump() << "\n  got  " << got.dump();
  }
}

void listen_in(const std::string& window, const std::string& event) {
  const int id = next_id();
  evaluate(window, "window.__probe.listen(" + std::to_string(id) + ", " + json(event).dump() + ");");
  // The driver reports an empty list on success; both a refusal and a timeout give one error entry
  // and fail the check below.
  const json answer = results_of(id, 10s);
  EXPECT_EQ(answer, json::array()) << window << " could not listen to " << event;
}

void clear_events() {
  std::lock_guard lock(g_mutex);
  // Events pile up over the whole run and reading does not remove them, so clear them before
  // waiting for a fresh one.
  g_events.clear();
}

std::optional<json> wait_event(const std::string& window, const std::string& event, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  std::optional<json> found;
  g_changed.wait_for(lock, limit, [&] {
    // Searches from the oldest event and leaves the match in place, so a second wait for the same
    // event returns the same one at once.
    for (const auto& e : g_events)
      if (e.value("label", "") == window && e.value("event", "") == event) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

bool seen_event(const std::string& window, const std::string& event) {
  // A zero limit only looks at what has already arrived; an event still on its way counts as not
  // seen.
  return wait_event(window, event, 0ms).has_value();
}

FakeService::FakeService(const std::string& kind) {
  log_ = fs::path(getenv("HOME")) / ("fake-" + kind + ".log");
  auto command = process::plain_child("/usr/bin/python3");
  command.args = {QUENZAR_FAKE_SERVICES, kind, log_.string()};
  auto child = process::spawn_child(command);
  // After a failed start pid_ stays -1 and ready() stays false, so tests should check ready()
  // first.
  if (!child) return;
  pid_ = child->pid;
  ready_ = wait_for("ready", 15s).has_value();
}

FakeService::~FakeService() {
  // Without this check, kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeService::log_text() const { return read_text(log_); }

std::vector<json> FakeService::calls(const std::string& name) const {
  std::vector<json> out;
  std::istringstream lines(read_text(log_));
  for (std::string line; std::getline(lines, line);) {
    // Parses without exceptions: a line still being written gives a discarded value, which is no
    // object and is skipped until a later read finds it complete.
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("call", "") == name) out.push_back(entry);
  }
  return out;
}

std::optional<json> FakeService::wait_for(const std::string& name, std::chrono::seconds limit) const {
  std::optional<json> found;
  eventually(
      [&] {
        auto all = calls(name);
        // Takes the first matching entry of the log, not the newest, so a repeated wait for one
        // name returns the same call.
        if (!all.empty()) found = all.front();
        return found.has_value();
      },
      limit);
  return found;
}

void spoof_action_signal(std::uint32_t id) {
  auto command = process::plain_child("gdbus");
  command.args = {"emit",
                  "--session",
                  "--object-path",
                  "/org/freedesktop/Notifications",
                  "--signal",
                  "org.freedesktop.Notifications.ActionInvoked",
                  std::to_string(id),
                  "'retry'"};
  const auto done = process::run_child_output(command, 10000ms);
  EXPECT_TRUE(done && done->exit.success()) << (done ? done->err : done.error().full());
}

std::vector<std::vector<std::string>> xdg_open_calls() {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(read_text(fs::path(getenv("HOME")) / "xdg-open.log"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t start = 0;
    // Every argument ends with a separator, so empty ones survive: "a", 0x1f, 0x1f gives {"a",
    // ""}. Text after the last separator is dropped.
    for (std::size_t at; (at = line.find('\x1f', start)) != std::string::npos; start = at + 1)
      args.push_back(line.substr(start, at - start));
    out.push_back(std::move(args));
  }
  return out;
}

bool answer_dialog(const std::function<bool(GtkWidget*)>& answer) {
  // `answer` is asked about every visible window in each round, every 50 ms, until it accepts one.
  // It must return false for windows it does not know and bear being called repeatedly, as for a
  // file chooser whose folder is still loading.
  return eventually(
      [&] {
        return quenzar::test::run_on_main([&] {
          GList* all = gtk_window_list_toplevels();
          bool done = false;
          // Stops at the first accepted window, since answering may destroy widgets and the list
          // holds no references to them.
          for (GList* w = all; w && !done; w = w->next)
            if (gtk_widget_get_visible(GTK_WIDGET(w->data))) done = answer(GTK_WIDGET(w->data));
          g_list_free(all);
          return done;
        });
      },
      10s);
}

// Finds the bar only as the first child of a box that is the window's direct child; otherwise
// answers null. Call it on the main thread.
GtkWidget* find_menu_bar(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !GTK_IS_BOX(child)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(child));
  GtkWidget* bar = children && GTK_IS_MENU_BAR(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return bar;
}

// XDG_DATA_HOME must be set; there is no fallback to a folder under HOME.
fs::path data_dir() { return fs::path(getenv("XDG_DATA_HOME")) / kIdentifier; }
// The file name has to agree with the "probe" given to log::FileOutput in prepare_environment.
fs::path log_file() { return g_log_dir / "probe.log"; }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Replaces existing content. The temporary stream closes at the end of this statement, so a
  // reader that follows sees the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, which lets callers poll logs that do not
  // exist yet.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json bytes_of(const std::string& text) {
  json out = json::array();
  // The unsigned type matters: byte 0xe9 has to become 233, as in a Uint8Array, and not -23.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// Must mirror answerOf in the driver, in threshold, start value and multiplier alike: 4096 bytes
// are still listed one by one, 4097 are hashed.
json uint8array_of(const std::string& text) {
  if (text.size() <= 4096) return json{{"uint8array", bytes_of(text)}};
  std::uint32_t hash = 0x811c9dc5;
  // Unsigned 32-bit arithmetic wraps around, just as Math.imul with >>> 0 does in the page.
  for (unsigned char c : text) hash = (hash ^ c) * 0x01000193u;
  return json{{"uint8array_fnv1a", hash}, {"length", text.size()}};
}

json png_bytes(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // The size is passed along because PNG data contains zero bytes, at which a plain C string would
  // end.
  json out = bytes_of(std::string(data, size));
  g_free(data);
  return out;
}

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (test()) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // One last try after the deadline catches a condition that came true during the final sleep.
  // Even a zero limit therefore runs the test twice, 50 ms apart, if the first try fails.
  return test();
}

}  // namespace quenzar::fw::testing
