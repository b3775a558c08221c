// The framework's modules in the shipped program, as its own interface uses them: the main
// window's "Version" row, the link the program was started with, the capture form remembered in
// the program's store, and a desktop notification when a capture fails while the window is hidden.
// Run inside the xvfb-session rig; a fake notification server stands in for the desktop's.
//
// The program's main loop owns the main thread; the test body runs on a thread of its own.
#include "apps/desktop/shell/run_app.hpp"

#include "platform/base/gcc_false_warnings.hpp"
#include "platform/process/child_env.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStartLink = "quenzar://signin?code=first-instance";

quenzar::fw::App* g_app = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, json> g_answers;

// Evaluates `expression` (a promise or a value) in the main window's page; its value, or nothing
// when the page does not answer within `limit`.
std::optional<json> ask_main_page(const std::string& expression, std::chrono::milliseconds limit = 5s) {
  static int asked = 0;
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  const std::string id = "q" + std::to_string(++asked);
  QUENZAR_GCC_FALSE_WARNING_END
  const std::string script = "(async () => { let v; try { v = { ok: await (" + expression +
                             ") }; } catch (e) { v = { err: e }; }"
                             " window.__QUENZAR__.emit('test:answer', { id: '" +
                             id + "', value: v }); })();";
  quenzar::test::run_on_main([&] {
    if (GtkWidget* view = g_app->web_view("main"))
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  std::unique_lock lock(g_mutex);
  if (!g_changed.wait_for(lock, limit, [&] { return g_answers.count(id) > 0; })) return std::nullopt;
  return g_answers[id];
}

bool page_shows(const std::string& expression, const json& want, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (ask_main_page(expression, 1s) == json{{"ok", want}}) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path data_dir() { return fs::path(getenv("XDG_DATA_HOME")) / "com.quenzar.desktop"; }

// Fills the capture form with a relay nobody listens on and submits it.
constexpr const char* kSubmitForm = R"JS((() => {
  const set = (id, value) => { const e = document.getElementById(id); e.value = value; };
  set("capture-server-url", "ws://127.0.0.1:9/stream");
  set("capture-token", "token-not-remembered");
  set("capture-session", "session-7");
  set("capture-language", "en");
  document.querySelector(".capture-form").requestSubmit();
  return true;
})())JS";

TEST(ProgramModules, VersionRowAndStartLink) {
  EXPECT_TRUE(
      page_shows("document.getElementById('status-version') && document.getElementById('status-version').textContent",
                 "1.2.0", 40s));
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:deep-link|get_current')"),
            (json{{"ok", json::array({kStartLink})}}));
}

// The autostart and window-state commands reach the program's own entry and geometry file.
TEST(ProgramModules, AutostartEntryAndWindowStateFile) {
  const fs::path entry = fs::path(getenv("XDG_CONFIG_HOME")) / "autostart/com.quenzar.desktop.desktop";
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:autostart|is_enabled')"), (json{{"ok", false}}));
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:autostart|enable')"), (json{{"ok", nullptr}}));
  EXPECT_NE(read_text(entry).find("Exec="), std::string::npos) << entry;
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:autostart|is_enabled')"), (json{{"ok", true}}));
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:autostart|disable')"), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:window-state|filename')"),
            (json{{"ok", ".window-state.json"}}));
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:window-state|save_window_state', { flags: 1 })"),
            (json{{"ok", nullptr}}));
  const auto stored = json::parse(read_text(data_dir() / ".window-state.json"), nullptr, false);
  EXPECT_TRUE(stored.is_object() && stored.contains("main")) << stored;
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:window-state|restore_state', { label: 'hud' })"),
            (json{{"err", "the state of the window hud is not kept"}}));
}

// What a hostile page might send the shipped program: a key given twice in a command's body is the
// argument error naming the argument that holds it, before the command runs (else the second token
// or id would win); the program's own events are not the page's to send.
TEST(ProgramModules, APageCannotSlipPastTheBridge) {
  ASSERT_TRUE(page_shows("document.readyState", "complete", 40s));
  const auto raw = [](const std::string& command, const std::string& body) {
    return ask_main_page("fetch('ipc://localhost/" + command + "', { method: 'POST', body: " + json(body).dump() +
                         " }).then(async (r) => [r.status, await r.text()])");
  };
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  } cases[] = {
      {"audio_start",
       R"({"config":{"server_url":"ws://127.0.0.1:9/","auth_token":"first","session_id":"s","auth_token":"second"}})",
       "command audio_start: argument config duplicate field `auth_token`"},
      {"portal_bind_global_shortcuts",
       R"({"shortcuts":[{"id":"note","accelerator":"<Control>n","description":"Note","id":"record"}]})",
       "command portal_bind_global_shortcuts: argument shortcuts duplicate field `id`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(raw(c.command, c.body), (json{{"ok", {400, json(c.error).dump()}}})) << c.command;

  for (const char* event : {"audio_event", "deep-link-received", "meeting-app-detected", "global-shortcut:activated"})
    EXPECT_EQ(ask_main_page("window.__QUENZAR__.emit('" + std::string(event) + "', 'quenzar://auth?code=forged')"),
              (json{{"err", std::string("event ") + event + " is sent only by the program, never by a page"}}));
  EXPECT_EQ(ask_main_page("window.__QUENZAR__.invoke('plugin:deep-link|get_current')"),
            (json{{"ok", json::array({kStartLink})}}));
}

TEST(ProgramModules, FormRememberedInTheStoreAndFailuresNotifiedWhileHidden) {
  auto server = quenzar::process::plain_child("/usr/bin/python3");
  const fs::path log = fs::path(getenv("HOME")) / "notifications.log";
  server.args = {QUENZAR_FAKE_SERVICES, "notifications", log.string()};
  auto child = quenzar::process::spawn_child(server);
  ASSERT_TRUE(child) << child.error().full();
  const auto stop_server = [&] {
    ::kill(child->pid, SIGTERM);
    ::waitpid(child->pid, nullptr, 0);
  };
  const auto logged = [&](const std::string& what, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_text(log).find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return read_text(log).find(what) != std::string::npos;
  };
  ASSERT_TRUE(logged("\"ready\"", 15s));

  ASSERT_TRUE(page_shows("document.querySelector('.capture-form') !== null", true, 40s));
  quenzar::test::run_on_main([] { gtk_widget_hide(GTK_WIDGET(g_app->window("main"))); });
  ASSERT_TRUE(page_shows("document.hidden", true, 10s)) << "a hidden window's page knows it is hidden";
  ASSERT_EQ(ask_main_page(kSubmitForm), (json{{"ok", true}}));

  EXPECT_TRUE(logged("Could not start", 20s)) << read_text(log);
  const std::string notified = read_text(log);
  EXPECT_NE(notified.find("\"summary\": \"Quenzar capture\""), std::string::npos) << notified;
  EXPECT_NE(notified.find("\"app_name\": \"Quenzar\""), std::string::npos) << notified;

  // The form's fields, without the token, are in the program's store (saved by itself shortly).
  const fs::path stored = data_dir() / "stores/capture-form.json";
  for (int i = 0; i < 100 && read_text(stored).find("session-7") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  const auto form = json::parse(read_text(stored), nullptr, false);
  ASSERT_TRUE(form.is_object()) << read_text(stored);
  EXPECT_EQ(form.value("quenzar.capture.form", json()).value("serverUrl", ""), "ws://127.0.0.1:9/stream") << form;
  EXPECT_EQ(form.value("quenzar.capture.form", json()).value("sessionId", ""), "session-7");
  EXPECT_EQ(form.dump().find("token-not-remembered"), std::string::npos);
  stop_server();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string start_link = kStartLink;  // the program blanks its arguments once it has read them
  char* program[] = {argv[0], start_link.data(), nullptr};
  quenzar::shell::run_app(2, program, [](quenzar::fw::App& app) {
    g_app = &app;
    app.listen("test:answer", [](const json& payload) {
      std::lock_guard lock(g_mutex);
      g_answers[payload.value("id", "")] = payload.value("value", json());
      g_changed.notify_all();
    });
    std::thread([&app] { app.exit(RUN_ALL_TESTS()); }).detach();
  });
}
