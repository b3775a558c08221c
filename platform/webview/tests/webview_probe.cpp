// Drives the framework through real web views (run it under Xvfb and a private session bus).
//   webview_probe run      pages, policy, bridge, events, windows, second instance, SIGTERM
//   webview_probe lone     no session bus; App::exit from a pool thread ends with that status
//   webview_probe close    closing every window requests the exit
//   webview_probe second … (started by `run`) hands its arguments to the running instance
//   webview_probe coldstart / baseline   used by the start-up bench
// Prints one "FAIL: …" line per broken expectation and exits 1 when there is any.
#include "platform/webview/tests/loopback_http.hpp"

#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/main_call.hpp"
#include "platform/webview/runtime.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quenzar::fw;
namespace fs = std::filesystem;

namespace {

// The order counts: probe_settings defines the windows in this sequence, and run_full expects
// GTK's list of toplevels to come back in the same one.
const std::vector<std::string> kLabels{"hud", "pill", "notification", "main"};
// Both the page and the policy hash are built from this one constant. The hash covers the exact
// bytes between the script tags, so even added white space in only one place would block the
// script.
constexpr const char* kHashedInline = "window.hashedRan=true;";

// Filled by expect and by callbacks, printed by finish. No lock guards it, so tasks on the pool
// must not add to it.
std::vector<std::string> g_failures;
// Records the failure and carries on, so that one run can report several broken expectations.
void expect(bool ok, const std::string& what) {
  if (!ok) g_failures.push_back(what);
}
// Taking json on both sides lets vectors, maps and plain numbers be compared by one function: a
// vector becomes an array, a map with string keys an object. The dump of both values goes into the
// message.
void expect_eq(const json& got, const json& want, const std::string& what) {
  if (got != want) g_failures.push_back(what + ": got " + got.dump() + ", want " + want.dump());
}

// Builds a hash source as a content security policy writes it, single quotes included. The 32
// digest bytes encode to 44 base64 characters plus the terminating NUL that EVP_EncodeBlock adds,
// which fits the 64-byte buffer and makes the cast to a C string valid.
std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The first inline script has no hash in the policy and must be blocked, the second has one and
// must run. The module script is deferred, so both outcomes are settled when it reads the two
// flags. The baseline serves this same page.
std::string page_html() {
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>probe</title>") +
         "<script>window.inlineRan=true;</script>" + "<script>" + kHashedInline + "</script>" +
         "<script type=\"module\" src=\"/assets/probe.js\"></script></head><body></body></html>";
}

// The main page walks through the bridge and reports everything with one "done" call.
constexpr const char* kProbeJs = R"JS(
const q = window.__QUENZAR__;
const params = new URLSearchParams(location.search);
async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
async function main() {
  const r = {};
  r.label = q.windowLabel;
  r.keys = Object.keys(q).sort();
  r.inlineRan = window.inlineRan === true;
  r.hashedRan = window.hashedRan === true;
  const asset = await fetch("/assets/probe.js");
  r.assetType = { header: asset.headers.get("content-type"), blob: (await asset.blob()).type };
  r.echo = await settle(q.invoke("echo", { n: 1, s: "\u00e9t\u00e9", nested: { a: [1, null, true] } }));
  r.failObject = await settle(q.invoke("fail_object", {}));
  r.failString = await settle(q.invoke("fail_string"));
  r.unknown = await settle(q.invoke("no_such_command", {}));
  r.arrayArgs = await settle(q.invoke("echo", [1, 2]));
  const raw = await fetch("ipc://localhost/echo", { method: "POST", body: "{not json" });
  r.malformed = { status: raw.status, body: await raw.json() };
  r.threaded = await settle(q.invoke("threaded", { v: 7 }));
  r.throws = await settle(q.invoke("throws", {}));
  let silenced = false;
  const unlisten = await q.listen("to-page", () => { silenced = true; });
  unlisten();
  const got = new Promise((resolve) => q.listen("to-page", resolve));
  await q.invoke("please_emit", {});
  r.event = await got;
  r.unlistenedCalled = silenced;
  r.emit = await settle(q.emit("from-page", { x: 1, label: q.windowLabel }));
  r.mainProbe = await settle(q.invoke("frame_probe", { from: "main" }));
  r.moduleOwn = await settle(q.invoke("plugin:window|set_title", { title: "t" }));
  r.moduleOtherWindow = await settle(q.invoke("plugin:window|set_title", { label: "hud", title: "t" }));
  r.moduleNoHandler = await settle(q.invoke("plugin:os|locale"));
  r.moduleNotGranted = await settle(q.invoke("plugin:window|close"));
  r.scopeInside = await settle(q.invoke("plugin:opener|open_url", { url: "https://example.test/a/b" }));
  r.scopeGlobal = await settle(q.invoke("plugin:opener|open_url", { url: "mailto:x@example.test" }));
  r.scopeOutside = await settle(q.invoke("plugin:opener|open_url", { url: "https://elsewhere.test/" }));
  const early = await fetch("ipc://localhost/plugin%3Awindow%7Cclose", { method: "POST", body: "{not json" });
  r.refusedBeforeBody = { status: early.status, body: await early.json() };
  const frameDone = new Promise((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data));
    setTimeout(() => resolve({ outcome: "timeout" }), 15000);
  });
  const frame = document.createElement("iframe");
  frame.src = "http://127.0.0.1:" + params.get("port") + "/frame.html";
  document.body.appendChild(frame);
  r.frame = await frameDone;
  await q.invoke("done", r);
}
async function overlay() {
  const refused = await settle(q.invoke("plugin:window|set_title", { title: "t" }));
  const own = await settle(q.invoke("echo", { from: q.windowLabel }));
  await q.invoke("overlay_result", { label: q.windowLabel, refused, own });
}
q.invoke("page_ready", {}).then(() => {
  if (q.windowLabel !== "main") overlay();
  else if (params.get("port")) main();
});
)JS";

// Served from the loopback server, so its origin differs from the app's. It posts a message to the
// parent whether its call is answered or fails, which spares the main page its 15-second wait in
// both cases.
constexpr const char* kFramePage = R"HTML(<!DOCTYPE html><html><body><script>
const report = (v) => parent.postMessage(v, "*");
const hasBridge = typeof window.__QUENZAR__ !== "undefined";
fetch("ipc://localhost/frame_probe", { method: "POST", body: JSON.stringify({ from: "frame" }) })
  .then((r) => report({ outcome: "answered", status: r.status, hasBridge }),
        (e) => report({ outcome: "failed", error: String(e), hasBridge }));
</script></body></html>)HTML";

AssetSource probe_assets() {
  AssetSource assets = fixed_assets({{"/index.html", page_html()}, {"/assets/probe.js", kProbeJs}});
  // The path argument is ignored and just the one hash is returned. Adding the hash of the other
  // inline script would make the inlineRan expectation fail.
  assets.script_hashes = [](std::string_view) { return std::vector<std::string>{sha256_source(kHashedInline)}; };
  return assets;
}

// Events from every window; a window command and a scoped command for "main" only.
std::shared_ptr<const CommandPolicy> probe_policy() {
  // Builds one grant for a set of window labels. The compile result is dereferenced without a
  // check, so the labels passed here must be valid patterns. Leaving out the key gives a grant
  // without a command scope of its own.
  const auto entry = [](std::vector<std::string> labels, std::optional<std::uint64_t> key = std::nullopt) {
    AllowedCommand e;
    for (auto& l : labels) e.window_patterns.push_back(*GlobPattern::compile(std::move(l)));
    e.scope_key = key;
    return e;
  };
  auto p = std::make_shared<CommandPolicy>();
  // Two grants per command, one for main and one for the overlays, which together name the four
  // windows in kLabels.
  for (const char* c : {"plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten"})
    p->allowed[c] = {entry({"main"}), entry({"hud", "notification", "pill"})};
  // Granted to main alone. That makes two refusals testable: an overlay calling it for itself, and
  // main calling it with "hud" as the target.
  p->allowed["plugin:window|set_title"] = {entry({"main"})};
  // Deliberately granted although run_full registers no handler for it, so the page can tell "not
  // available" from "not allowed". The opposite case, plugin:window|close, has no grant at all.
  p->allowed["plugin:os|locale"] = {entry({"main"})};
  p->allowed["plugin:opener|open_url"] = {entry({"main"}, 1)};
  p->command_scopes[1] = CommandScope{{json{{"url", "https://example.test/*"}}}, {}};
  p->global_scopes["opener"] = CommandScope{{json{{"url", "mailto:*"}}}, {}};
  return p;
}

// Shared by the modes that build an App. The page script starts its long walk only when the main
// URL carries a port, so modes that pass plain "index.html" get just the page_ready call from
// main.
AppSettings probe_settings(const std::string& main_url) {
  AppSettings s;
  s.policy = probe_policy();
  s.identifier = "com.quenzar.probe";
  s.product_name = "Probe";
  // script-src has no 'unsafe-inline', so an inline script needs a hash to run. ipc: under
  // connect-src lets the page fetch from the bridge, and the port wildcard is needed because the
  // loopback server's port is known only at run time.
  s.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:; frame-src 'self' http://127.0.0.1:*";
  s.assets = probe_assets();
  // Two pixels by one at four bytes each, hence eight bytes. The odd shape makes the icon easy to
  // recognise when run_full reads back a size of 2 by 1.
  s.default_window_icon = ImageData{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  for (const auto& label : kLabels) {
    WindowDefinition w;
    w.label = label;
    const bool main = label == "main";
    w.url = main ? main_url : "/?window=" + label;
    w.width = main ? 640 : 300;
    w.height = main ? 480 : 200;
    // Only main starts shown and focused. run_full checks this at main's page_ready, before it
    // shows the hud and the pill itself.
    w.visible = w.focused = main;
    w.transparent = w.always_on_top = w.skip_taskbar = !main;
    w.decorations = main;
    // The hud and the pill differ here on purpose: run_full reads both back after showing them and
    // expects true and false.
    w.resizable = label == "hud" || main;
    // The limits give the geometry check something to hit: run_full asks for 2000 by 2000 and
    // expects at most 540 by 720.
    if (label == "hud") {
      w.min_width = 280, w.min_height = 180, w.max_width = 540, w.max_height = 720;
    }
    s.windows.push_back(std::move(w));
  }
  return s;
}

// Turns the events into text so that their order can be compared and printed as json. There is no
// default case, so a compiler that checks switches can point out a new enumerator.
const char* event_name(RunEvent e) {
  switch (e) {
    case RunEvent::Ready:
      return "Ready";
    case RunEvent::ExitRequested:
      return "ExitRequested";
    case RunEvent::Exit:
      return "Exit";
  }
  return "?";
}

// Points the XDG directories into a fresh temporary tree, so a run neither reads nor changes the
// user's own data. Declare it before the App: the variables must be set before anything looks them
// up, and reverse destruction then removes the tree after the App is gone.
struct TempHome {
  fs::path dir;
  TempHome() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quenzar-probe-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~TempHome() {
    // With an error code, remove_all reports a failed deletion there and does not throw it out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A task on the runtime asks GTK a question through call_on_main, then answers.
boost::asio::awaitable<void> threaded_answer(App* app, Reply reply, int v, std::thread::id main_id) {
  // Taken before the co_await, while the task still runs where the runtime started it. The
  // parameters are passed by value because the coroutine outlives the handler that spawned it.
  const bool pool_thread = std::this_thread::get_id() != main_id;
  // Touches a GTK widget, so it must run on the main thread. It reports its own thread as well,
  // which proves where call_on_main ran it.
  const auto question = [app, main_id] {
    return std::pair{std::this_thread::get_id() == main_id,
                     static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(app->window("main"))))};
  };
  const auto answer = co_await call_on_main(question);
  // The page is waiting on this reply, so the failure path has to answer too.
  if (!answer) {
    reply.reject(answer.error().full());
    co_return;
  }
  const auto [on_main, mapped] = *answer;
  reply.resolve(json{{"double", v * 2}, {"pool", pool_thread}, {"on_main", on_main}, {"mapped", mapped}});
}

// Prints what was collected and gives the process its exit status: 0 without failures, 1
// otherwise.
int finish(const char* mode) {
  for (const auto& f : g_failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("%s: %s\n", mode, g_failures.empty() ? "ok" : "FAILED");
  return g_failures.empty() ? 0 : 1;
}

// The page script drives this test. Main's page_ready records the initial window state and shows
// two overlays, the script then walks through the bridge, and its "done" call stores the results
// and starts a second launch. When that launch has both handed over and ended, SIGTERM stops the
// loop and the expectations are checked. The callbacks capture these locals by reference, which
// works because app.run blocks until the loop is over.
int run_full(const char* exe) {
  TempHome home;
  // Must exist before the App, because its port becomes part of the main window's URL.
  testing::LoopbackHttp frame_server(kFramePage);
  App app(probe_settings("index.html?port=" + std::to_string(frame_server.port())));

  std::vector<std::string> events;
  std::set<std::string> ready_pages;
  json results;
  std::vector<json> frame_probes, from_page;
  std::map<std::string, json> overlay_results;
  std::vector<std::string> toplevel_order;
  std::map<std::string, bool> mapped_at_load, focus_at_load;
  std::map<std::string, json> icon_at_load;
  bool hud_focus_after_draw = false;
  json hud_size, resizable;
  int setup_runs = 0;
  std::vector<std::string> handover_args;
  std::string handover_cwd, child_cwd = home.dir.string();
  // -1 means the child has not ended yet. The child watch later stores 0 or 1, so maybe_stop can
  // test for >= 0.
  int child_status = -1;
  bool handed_over = false;

  // The hand-over and the child's exit can arrive in either order, and both call this. If the
  // hand-over comes first, child_status is still -1 and nothing happens; the exit then stores 0
  // and raises the signal.
  const auto maybe_stop = [&] {
    if (handed_over && child_status >= 0) raise(SIGTERM);
  };

  app.on_run_event([&](App&, RunEvent e) { events.push_back(event_name(e)); });
  app.on_setup([&](App& a) {
    ++setup_runs;
    for (const auto& l : kLabels) expect(a.window(l) != nullptr, "window " + l + " exists at setup");
    a.listen("from-page", [&](const json& p) { from_page.push_back(p); });
  });
  app.on_second_instance([&](App&, std::vector<std::string> args, std::string cwd) {
    handover_args = std::move(args);
    handover_cwd = std::move(cwd);
    handed_over = true;
    maybe_stop();
  });
  // Echoes what the framework worked out. Without a label argument the target is expected to be
  // the calling window, and a call from main for "hud" must be refused before it gets here.
  app.register_module_command("plugin:window|set_title", [](ModuleInvoke call, Reply reply) {
    reply.resolve(json{{"caller", call.window_label}, {"target", call.target_window}});
  });
  // Opens nothing: it only answers whether the URL lies within the scopes passed along with the
  // call. A missing URL is tested as an empty string.
  app.register_module_command("plugin:opener|open_url", [](ModuleInvoke call, Reply reply) {
    reply.resolve(url_in_scope(call.scopes, call.args.value("url", "")));
  });
  // Receives the app commands of all four windows and branches on the name. A branch has to answer
  // through reply or the page sees an error; "throws" relies on the framework to turn the
  // exception into one.
  app.on_command([&](Invoke call, Reply reply) {
    const auto& c = call.command;
    if (c == "overlay_result") {
      overlay_results[call.args.value("label", "")] = call.args;
      reply.resolve(nullptr);
    } else if (c == "page_ready") {
      ready_pages.insert(call.window_label);
      if (call.window_label == "main") {
        // The list may hold toplevels that are not ours, so entries are matched against the
        // windows found by label. This has to stay ahead of the show calls below, as do the
        // mapped, focus and icon readings.
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next)
          for (const auto& l : kLabels)
            if (app.window(l) == it->data) toplevel_order.push_back(l);
        // Frees the list alone; the windows in it are not referenced by it.
        g_list_free(all);
        for (const auto& l : kLabels) {
          mapped_at_load[l] = gtk_widget_get_mapped(GTK_WIDGET(app.window(l)));
          focus_at_load[l] = gtk_window_get_accept_focus(app.window(l));
          // The pixbuf stays owned by the window, so it is not released here. A window without an
          // icon is recorded as null and then fails the comparison.
          GdkPixbuf* icon = gtk_window_get_icon(app.window(l));
          icon_at_load[l] = icon ? json{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)} : json(nullptr);
        }
        GtkWindow* hud = app.window("hud");
        // Connected while the hud is still hidden, so its first draw is not missed, and with the
        // "after" variant, so it runs behind handlers connected the ordinary way and sees what
        // they changed. Later draws overwrite the flag.
        g_signal_connect_after(hud, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer d) -> gboolean {
                                 *static_cast<bool*>(d) = gtk_window_get_accept_focus(GTK_WINDOW(w));
                                 // FALSE marks the draw as not handled, so other handlers still
                                 // get it.
                                 return FALSE;
                               }),
                               &hud_focus_after_draw);
        gtk_widget_show(GTK_WIDGET(hud));
        // No window manager here sends the configure event at map: a move does.
        gtk_widget_show(GTK_WIDGET(app.window("pill")));
        gtk_window_move(app.window("pill"), 20, 20);
        // Past the hud's maximum size: the geometry hints must hold it back.
        gtk_window_resize(hud, 2000, 2000);
      }
      reply.resolve(nullptr);
    } else if (c == "echo") {
      reply.resolve(call.args);
    } else if (c == "fail_object") {
      reply.reject(json{{"kind", "validation"}, {"message", "bad input"}});
    } else if (c == "fail_string") {
      reply.reject("plain failure");
    } else if (c == "threaded") {
      // The thread id is evaluated here, in the handler, and not inside the coroutine. That is
      // what gives the task the main thread's id to compare with.
      app.runtime().spawn(threaded_answer(&app, reply, call.args.value("v", 0), std::this_thread::get_id()));
    } else if (c == "throws") {
      throw std::runtime_error("boom");
    } else if (c == "please_emit") {
      // Posted to the runtime so that App::emit is called from a pool thread and not from within
      // this handler.
      app.runtime().post([&app] { app.emit("to-page", json{{"from", "native"}}); });
      reply.resolve(nullptr);
    } else if (c == "frame_probe") {
      // Recorded before answering, so a call from the cross-origin frame that got this far would
      // show up as a second entry.
      frame_probes.push_back(call.args);
      reply.resolve("probe answered");
    } else if (c == "done") {
      // The hud's size is read this late because GTK applies a resize request asynchronously;
      // straight after gtk_window_resize the old size could still be reported.
      results = call.args;
      int w = 0, h = 0;
      gtk_window_get_size(app.window("hud"), &w, &h);
      hud_size = {w, h};
      resizable = {{"hud", static_cast<bool>(gtk_window_get_resizable(app.window("hud")))},
                   {"pill", static_cast<bool>(gtk_window_get_resizable(app.window("pill")))}};
      reply.resolve(nullptr);
      // Now a second launch: it must hand over and end with status 0.
      gchar* argv[] = {const_cast<gchar*>(exe), const_cast<gchar*>("second"),
                       const_cast<gchar*>("--global-shortcut=note"), const_cast<gchar*>("quenzar://open?x=1"), nullptr};
      GPid pid = 0;
      GError* error = nullptr;
      // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and the watch below
      // could not obtain its status. The null environment means the child inherits ours, including
      // the temporary XDG directories.
      if (!g_spawn_async(child_cwd.c_str(), argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        // Without a child maybe_stop could never fire, so the run ends here and does not wait for
        // the timeout.
        expect(false, std::string("spawn second instance: ") + error->message);
        app.exit(1);
        return;
      }
      g_child_watch_add(
          pid,
          +[](GPid, gint status, gpointer d) {
            // A C callback cannot carry captures, so the closure travels as a heap pointer. The
            // watch fires once, and this call then deletes it. An exit status of 0 is stored as 0;
            // another status or death by a signal becomes 1.
            auto* f = static_cast<std::function<void(int)>*>(d);
            (*f)(g_spawn_check_wait_status(status, nullptr) ? 0 : 1);
            delete f;
          },
          new std::function<void(int)>([&](int s) {
            child_status = s;
            maybe_stop();
          }));
    }
    // Anything else: dropped unanswered, as the shell's dispatcher does for unknown names.
  });
  // Last resort when the page or the child gets stuck. It leaves through the same SIGTERM path as
  // a normal run, and the recorded failure makes the result FAILED. The limit lies well above the
  // 15 seconds the page may wait for its frame.
  g_timeout_add_seconds(
      90,
      +[](gpointer) -> gboolean {
        g_failures.push_back("timed out");
        raise(SIGTERM);
        return G_SOURCE_REMOVE;
      },
      nullptr);

  // Passes on the program path alone, so the mode word does not reach the framework as an
  // argument.
  const int status = app.run(1, const_cast<char**>(&exe));

  expect_eq(status, 0, "exit status after SIGTERM");
  expect_eq(events, json{"Ready", "ExitRequested", "Exit"}, "run events");
  expect_eq(setup_runs, 1, "setup hook runs");
  expect_eq(toplevel_order, kLabels, "window creation order");
  expect_eq(mapped_at_load, json{{"hud", false}, {"main", true}, {"notification", false}, {"pill", false}},
            "mapped windows");
  expect_eq(icon_at_load, json{{"hud", {2, 1}}, {"main", {2, 1}}, {"notification", {2, 1}}, {"pill", {2, 1}}},
            "every window has the default icon");
  expect_eq(focus_at_load, json{{"hud", false}, {"main", true}, {"notification", false}, {"pill", false}},
            "accept-focus at creation");
  expect(hud_focus_after_draw, "an overlay accepts focus once drawn");
  expect(hud_size.size() == 2 && hud_size[0].get<int>() <= 540 && hud_size[1].get<int>() <= 720,
         "hud held within its maximum size: " + hud_size.dump());
  expect_eq(resizable, json{{"hud", true}, {"pill", false}}, "resizability once shown");
  // ready_pages is a set, so the labels come out in alphabetical order and a page that loads twice
  // counts once.
  expect_eq(json(ready_pages), json{"hud", "main", "notification", "pill"}, "pages loaded");

  expect_eq(results.value("label", json()), "main", "windowLabel");
  expect_eq(results.value("keys", json()), json{"emit", "invoke", "listen", "windowLabel"}, "interface names");
  expect_eq(results.value("inlineRan", json()), false, "unhashed inline script blocked by the policy");
  expect_eq(results.value("hashedRan", json()), true, "hashed inline script admitted by the policy");
  expect_eq(results.value("assetType", json()), json{{"header", "text/javascript"}, {"blob", "text/javascript"}},
            "an app-content response carries its Content-Type header");
  expect_eq(results.value("echo", json()),
            json{{"ok", {{"n", 1}, {"s", "\xC3\xA9t\xC3\xA9"}, {"nested", {{"a", {1, nullptr, true}}}}}}},
            "round trip");
  expect_eq(results.value("failObject", json()), json{{"err", {{"kind", "validation"}, {"message", "bad input"}}}},
            "object error unchanged");
  expect_eq(results.value("failString", json()), json{{"err", "plain failure"}}, "string error unchanged");
  // The command handler has no branch for this name and drops the reply unanswered, so the error
  // text has to come from the framework.
  expect_eq(results.value("unknown", json()), json{{"err", "command no_such_command not found"}}, "unknown command");
  expect(results.value("arrayArgs", json()).contains("err"), "array arguments refused");
  expect_eq(results.value("malformed", json()).value("status", 0), 400, "malformed body status");
  expect(results.value("malformed", json()).value("body", json()).is_string(), "malformed body error text");
  // The page sent 7, hence 14. The three flags show that the task began off the main thread, that
  // its question ran on it, and that GTK answered.
  expect_eq(results.value("threaded", json()),
            json{{"ok", {{"double", 14}, {"pool", true}, {"on_main", true}, {"mapped", true}}}},
            "call_on_main and an answer from a runtime task");
  expect_eq(results.value("throws", json()), json{{"err", "command failed: boom"}}, "throwing handler");
  expect_eq(results.value("event", json()), json{{"event", "to-page"}, {"payload", {{"from", "native"}}}},
            "App::emit reaches the page");
  expect_eq(results.value("unlistenedCalled", json()), false, "unlisten stops delivery");
  expect_eq(results.value("emit", json()), json{{"ok", nullptr}}, "page emit answered");
  // The extra braces make an array of one object, so an event delivered twice fails as well.
  expect_eq(from_page, json{{{"x", 1}, {"label", "main"}}}, "page emit reaches the native listener");
  expect_eq(results.value("mainProbe", json()), json{{"ok", "probe answered"}}, "the app's own call");
  expect_eq(frame_probes, json{{{"from", "main"}}}, "only the app's own call reached the handler");
  expect_eq(results.value("moduleOwn", json()), json{{"ok", {{"caller", "main"}, {"target", "main"}}}},
            "admitted in main");
  expect_eq(results.value("moduleOtherWindow", json()),
            json{{"err", "Command plugin:window|set_title not allowed by ACL"}},
            "a window the command is not granted to cannot be the target");
  expect_eq(results.value("moduleNoHandler", json()),
            json{{"err", "command plugin:os|locale is not available: no module of this program provides it"}},
            "admitted without a handler");
  expect_eq(results.value("moduleNotGranted", json()), json{{"err", "Command plugin:window|close not allowed by ACL"}},
            "a command without a key");
  expect_eq(results.value("scopeInside", json()), json{{"ok", true}}, "URL inside the command scope");
  expect_eq(results.value("scopeGlobal", json()), json{{"ok", true}}, "URL inside the module's global scope");
  expect_eq(results.value("scopeOutside", json()), json{{"ok", false}}, "URL outside every scope");
  // The body sent is broken JSON, which for a permitted command gives 400, as the malformed check
  // shows. Getting 403 here proves that permission is decided before parsing.
  expect_eq(results.value("refusedBeforeBody", json()),
            json{{"status", 403}, {"body", "Command plugin:window|close not allowed by ACL"}},
            "refused before the body is read");
  for (const std::string label : {"hud", "notification", "pill"}) {
    expect_eq(overlay_results[label].value("refused", json()),
              json{{"err", "Command plugin:window|set_title not allowed by ACL"}}, "refused in overlay " + label);
    // Each overlay echoes its own label, so an answer delivered to the wrong window would show up
    // here.
    expect_eq(overlay_results[label].value("own", json()), json{{"ok", {{"from", label}}}},
              "own command answered in " + label);
  }
  const json frame = results.value("frame", json());
  // Two outcomes count as a refusal: the fetch fails outright, or it is answered with 403. A
  // timeout report carries no status, so the default of 200 makes it fail; the default of true for
  // hasBridge below works the same way.
  expect(frame.value("outcome", "") == "failed" || frame.value("status", 200) == 403,
         "cross-origin frame refused: " + frame.dump());
  expect_eq(frame.value("hasBridge", true), false, "no interface in a cross-origin frame");
  expect_eq(child_status, 0, "second instance exit status");
  expect_eq(handover_args, json{exe, "second", "--global-shortcut=note", "quenzar://open?x=1"},
            "handed-over arguments");
  // Both sides are resolved first, because the child may report its directory with symbolic links
  // already followed. The temporary home still exists at this point.
  expect_eq(fs::weakly_canonical(handover_cwd).string(), fs::weakly_canonical(child_cwd).string(),
            "handed-over directory");
  return finish("run");
}

// Expected to hand over to the instance started by run_full and return 0 without running the setup
// hook. If it becomes the primary instance, the hook ends it with 1, which the parent sees as
// child_status. It creates no TempHome because it inherits the parent's, and it passes its full
// command line because those arguments are what gets handed over.
int run_second(int argc, char** argv) {
  App app(probe_settings("index.html"));
  app.on_setup([](App& a) {
    g_failures.push_back("second launch became the primary instance");
    a.exit(1);
  });
  return app.run(argc, argv);
}

int run_lone(const char* exe) {
  TempHome home;
  // Set before the App exists, and it overrides a bus the caller may have provided. No socket can
  // be reached at this path, so the program has to start without a session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenzar-probe-bus", 1);
  App app(probe_settings("index.html"));
  std::vector<std::string> events;
  app.on_run_event([&](App&, RunEvent e) { events.push_back(event_name(e)); });
  // The exit is requested from a pool thread. Status 3 cannot be mistaken for a normal end (0) or
  // a reported failure (1).
  app.on_setup([](App& a) { a.runtime().post([&a] { a.exit(3); }); });
  const int status = app.run(1, const_cast<char**>(&exe));
  expect_eq(status, 3, "exit status from App::exit");
  expect_eq(events, json{"Ready", "ExitRequested", "Exit"}, "run events");
  return finish("lone");
}

// Nothing here calls App::exit: the loop has to end because the last window is gone. If closing
// the windows did not request the exit, run would not return.
int run_close(const char* exe) {
  TempHome home;
  App app(probe_settings("index.html"));
  std::vector<std::string> events;
  app.on_run_event([&](App& a, RunEvent e) {
    events.push_back(event_name(e));
    // Later events are only recorded, since the windows have been destroyed by then.
    if (e != RunEvent::Ready) return;
    for (const auto& l : kLabels) gtk_widget_destroy(GTK_WIDGET(a.window(l)));
    // Checks that a destroyed window is dropped from the lookup, so that callers do not get a
    // stale pointer.
    if (a.window("main")) g_failures.push_back("a closed window is still found by its label");
  });
  const int status = app.run(1, const_cast<char**>(&exe));
  expect_eq(status, 0, "exit status");
  expect_eq(events, json{"Ready", "ExitRequested", "Exit"}, "run events");
  return finish("close");
}

// Wall-clock time counts from an epoch that other processes share, so a reader can subtract a
// start time it took itself.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Commands from the overlays are answered too, but only main's page_ready stops the clock and ends
// the program.
int run_coldstart(const char* exe) {
  TempHome home;
  App app(probe_settings("index.html"));
  app.on_command([&](Invoke call, Reply reply) {
    reply.resolve(nullptr);
    if (call.command == "page_ready" && call.window_label == "main") {
      std::printf("PAGE_LOADED %lld\n", now_ns());
      // Output to a pipe is buffered, so the flush hands the line to the reader at once and not at
      // exit.
      std::fflush(stdout);
      app.exit(0);
    }
  });
  return app.run(1, const_cast<char**>(&exe));
}

// The baseline page's module script makes the call the probe page's first makes, without the bridge.
constexpr const char* kBaselineJs = R"JS(
fetch("ipc://localhost/page_ready",
      { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" }, body: "{}" });
)JS";

// g_bytes_new copies the body, so callers may pass temporaries. The stream keeps its own reference
// to the bytes and the response one to the stream, which is why this function can drop its own.
void answer_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& body, const char* type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page and the ipc scheme have different origins, so a fetch between them needs this header
  // for the page to read the answer.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppContentOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A bare GTK window with one web view showing the same page through the same two schemes as the
// framework's windows, with no framework: what start-up costs without us. Its clock stops where the
// framework's does, when the page's first call reaches the program.
int run_baseline() {
  TempHome home;
  gtk_init(nullptr, nullptr);
  const std::string origin = kAppContentOrigin;
  const std::string app_scheme = origin.substr(0, origin.find(':'));
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, app_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer) {
        const std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (path == "/index.html") return answer_scheme_request(request, 200, page_html(), "text/html");
        if (path == "/assets/probe.js") return answer_scheme_request(request, 200, kBaselineJs, "text/javascript");
        answer_scheme_request(request, 404, "", "text/plain");
      },
      nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer) {
        // Other ipc paths get the same answer, but only this one prints the time and ends the
        // loop.
        const bool ready = std::string_view(webkit_uri_scheme_request_get_path(request)) == "/page_ready";
        if (ready) {
          std::printf("PAGE_LOADED %lld\n", now_ns());
          std::fflush(stdout);
        }
        answer_scheme_request(request, 200, "null", "application/json");
        // Quitting comes after the answer, so the request is finished before the loop ends.
        if (ready) gtk_main_quit();
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Lets the page fetch from the ipc scheme without being stopped as insecure content or as a
  // scheme closed to cross-origin requests. This must be in place before the load starts.
  for (const char* scheme : {app_scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (origin + "/index.html").c_str());
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Absolute, so that the second launch works from any working directory.
  static const std::string self = fs::canonical("/proc/self/exe").string();
  const char* exe = self.c_str();
  if (mode == "run") return run_full(exe);
  if (mode == "second") return run_second(argc, argv);
  if (mode == "lone") return run_lone(exe);
  if (mode == "close") return run_close(exe);
  if (mode == "coldstart") return run_coldstart(exe);
  if (mode == "baseline") return run_baseline();
  std::fprintf(stderr, "usage: %s run|lone|close|coldstart|baseline\n", exe);
  return 2;
}
