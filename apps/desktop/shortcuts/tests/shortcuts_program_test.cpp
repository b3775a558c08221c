// The shortcuts section of the shipped program, driven from its main window's page: the backend
// it reports, GNOME keybindings added and removed through the real gsettings (keyfile backend),
// a keybinding's own command line run as the desktop would run it, and the keys bound as X11
// grabs pressed with xdotool, each reaching the page as a pressed shortcut. Run inside
// tests/rigs/xvfb-session with GSETTINGS_BACKEND=keyfile.
//
// The program's main loop owns the main thread; the test body runs on a thread of its own.
#include "apps/desktop/shell/run_app.hpp"
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"
#include "platform/process/child_env.hpp"
#include "platform/webview/app.hpp"
#include "tests/rigs/page_probe.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace process = quenzar::process;
using quenzar::test::page_err;
using quenzar::test::page_ok;

namespace {

quenzar::test::PageProbe g_page;

std::string text_of(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }

}  // namespace

TEST(ProgramShortcuts, SectionBindsGnomeKeybindingsThatReachThePage) {
  ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "keyfile");
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-backend"), "X11 key grabs", 40s));
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-gnome"), "Not installed"));

  g_page.run("main",
             "document.getElementById('shortcut-note').value = 'Ctrl+Alt+N';"
             "document.getElementById('shortcuts-gnome-add').click();");
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-gnome"), "Installed: the desktop starts these shortcuts"));
  namespace sc = quenzar::shortcuts;
  const std::string record = sc::own_keybinding_path("record");
  auto stored = sc::read_gnome_shortcuts();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::string>{sc::own_keybinding_path("note"), record}));
  auto binding = sc::run_gsettings(
      {"get", std::string(sc::kCustomKeybindingSchema) + ":" + sc::own_keybinding_path("note"), "binding"});
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, "'<Control><Alt>n'\n");

  // What the desktop does when the keys are pressed: run the stored command line with a shell.
  auto command = sc::run_gsettings({"get", std::string(sc::kCustomKeybindingSchema) + ":" + record, "command"});
  ASSERT_TRUE(command);
  GVariant* parsed = g_variant_parse(G_VARIANT_TYPE_STRING, command->c_str(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(parsed) << *command;
  std::string line = g_variant_get_string(parsed, nullptr);
  g_variant_unref(parsed);
  ASSERT_EQ(std::system(("timeout 30 sh -c \"" + line + "\"").c_str()), 0) << line;
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-last") + ".split(' · ')[0]",
                           "Start or stop recording (CmdOrCtrl+Shift+R)"));

  g_page.run("main", "document.getElementById('shortcuts-gnome-remove').click();");
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-gnome"), "Not installed"));
  auto left = sc::read_gnome_shortcuts();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{});
}

std::string registered(const std::string& shortcut) {
  return "window.__QUENZAR__.invoke('plugin:global-shortcut|is_registered', {shortcut: '" + shortcut + "'})";
}

void press(const char* keys) { ASSERT_EQ(std::system((std::string("xdotool key ") + keys).c_str()), 0) << keys; }

const std::string kOutcome = "document.querySelector('.shortcuts-actions').previousElementSibling.textContent";
const std::string kLastPressed = text_of("shortcuts-last") + ".split(' · ')[0]";

void bind_from_section(const std::string& note, const std::string& record) {
  g_page.run("main", "document.getElementById('shortcut-note').value = '" + note +
                         "';"
                         "document.getElementById('shortcut-record').value = '" +
                         record +
                         "';"
                         "document.getElementById('shortcuts-bind').click();");
}

TEST(ProgramShortcuts, BoundKeysAreHeldOnTheDisplayAndPressesReachThePage) {
  ASSERT_TRUE(g_page.shows("main", text_of("shortcuts-backend"), "X11 key grabs", 40s));
  g_page.run("main", "document.querySelector('.shortcuts-actions').previousElementSibling.textContent = '';");
  bind_from_section("Ctrl+Alt+N", "Ctrl+Alt+R");
  ASSERT_TRUE(g_page.shows("main", kOutcome, "Shortcuts bound.", 10s));
  EXPECT_EQ(g_page.ask("main", registered("Ctrl+Alt+N"), 5s), page_ok(true));
  press("ctrl+alt+n");
  EXPECT_TRUE(g_page.shows("main", kLastPressed, "Take a note (Ctrl+Alt+N)"));

  // Binding other keys releases the old ones: pressing them reaches nobody.
  g_page.run("main", "document.querySelector('.shortcuts-actions').previousElementSibling.textContent = '';");
  bind_from_section("Ctrl+Alt+M", "Ctrl+Alt+R");
  ASSERT_TRUE(g_page.shows("main", kOutcome, "Shortcuts bound.", 10s));
  EXPECT_EQ(g_page.ask("main", registered("Ctrl+Alt+N"), 5s), page_ok(false));
  EXPECT_EQ(g_page.ask("main", registered("Ctrl+Alt+M"), 5s), page_ok(true));
  press("ctrl+alt+r");
  EXPECT_TRUE(g_page.shows("main", kLastPressed, "Start or stop recording (Ctrl+Alt+R)"));

  // Refusals from the page, each a plain string; a failed register holds none of its keys.
  const std::string reg = "window.__QUENZAR__.invoke('plugin:global-shortcut|register', ";
  struct Case {
    std::string call, error, window = "main";
  } cases[] = {
      {reg + "{shortcuts: ['Ctrl+Alt+K', 'Ctrl+F5'], handler: 1})",
       "Ctrl+F5 is not a key combination this program can register"},
      {reg + "{shortcuts: ['Ctrl+Alt+K', 'Ctrl+Alt+M'], handler: 1})", "Ctrl+Alt+M is already registered"},
      {reg + "{shortcuts: 'Ctrl+Alt+K', handler: 1})",
       "command plugin:global-shortcut|register: argument shortcuts must be a list of strings"},
      {reg + "{shortcuts: ['Ctrl+Alt+K']})", "command plugin:global-shortcut|register: argument handler is missing"},
      {"window.__QUENZAR__.invoke('plugin:global-shortcut|is_registered', {})",
       "command plugin:global-shortcut|is_registered: argument shortcut is missing"},
      {reg + "{shortcuts: ['Ctrl+Alt+K'], handler: 1})", "Command plugin:global-shortcut|register not allowed by ACL",
       "hud"},
  };
  for (const auto& k : cases) {
    auto answer = g_page.ask(k.window, k.call, 5s);
    ASSERT_TRUE(answer) << k.call;
    EXPECT_EQ(*answer, page_err(k.error)) << k.call;
  }
  EXPECT_EQ(g_page.ask("main", registered("Ctrl+Alt+K"), 5s), page_ok(false));

  // A new page in the window has no handler for the old page's keys: they are released. The old
  // page carries a mark, so that nothing below is asked of it while the reload has not begun.
  ASSERT_EQ(g_page.ask("main", "window.oldPage = true", 5s), page_ok(true));
  quenzar::test::run_on_main([] { webkit_web_view_reload(WEBKIT_WEB_VIEW(g_page.app().web_view("main"))); });
  ASSERT_TRUE(g_page.shows("main", "window.oldPage ?? false", false, 40s));
  ASSERT_TRUE(g_page.shows("main", text_of("shortcuts-backend"), "X11 key grabs", 40s));
  EXPECT_TRUE(g_page.shows("main", registered("Ctrl+Alt+M"), false, 10s));
  EXPECT_TRUE(g_page.shows("main", registered("Ctrl+Alt+R"), false, 10s));
}

// The fake desktop portal on the session's bus; ended by pid.
class FakePortal {
 public:
  FakePortal() {
    process::ChildCommand c = process::plain_child("/usr/bin/python3");
    c.args = {QUENZAR_FAKE_PORTAL};
    c.out = process::Stdio::Capture;
    auto started = process::spawn_child(c);
    if (!started) return;
    pid_ = started->pid;
    FILE* out = fdopen(started->out_fd, "r");
    char line[16] = {};
    ready_ = fgets(line, sizeof line, out) && std::string(line) == "ready\n";
    fclose(out);
  }
  ~FakePortal() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    process::wait_child(pid_);
  }
  bool ready() const { return ready_; }

  // The control interface of the fake: a method's reply, or nothing.
  static std::optional<std::string> call(const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                                  "/org/freedesktop/portal/desktop", "test.FakePortal", method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    const gchar* text = "";
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) g_variant_get(reply, "(&s)", &text);
    std::string out = text;
    g_variant_unref(reply);
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(ProgramShortcuts, PortalActivationsReachThePage) {
  FakePortal portal;
  ASSERT_TRUE(portal.ready());
  ASSERT_TRUE(g_page.shows("main", text_of("shortcuts-backend"), "X11 key grabs", 40s));
  auto bound = g_page.ask("main",
                          "window.__QUENZAR__.invoke('portal_bind_global_shortcuts', {shortcuts: ["
                          "{id: 'note', accelerator: 'CmdOrCtrl+Shift+N', description: 'Take a note'},"
                          "{id: 'record', accelerator: 'CmdOrCtrl+Shift+R', description: 'Record'}]})",
                          20s);
  ASSERT_TRUE(bound);
  ASSERT_EQ(*bound, page_ok(nullptr)) << bound->dump();
  auto calls = json::parse(FakePortal::call("Calls", nullptr).value_or("[]"));
  std::string session;
  for (auto& c : calls)
    if (c["method"] == "BindShortcuts") session = c["session"];
  ASSERT_FALSE(session.empty()) << calls.dump();
  ASSERT_TRUE(FakePortal::call("Activate", g_variant_new("(os)", session.c_str(), "note")));
  EXPECT_TRUE(g_page.shows("main", text_of("shortcuts-last") + ".split(' (')[0]", "Take a note"));
}

int main(int argc, char** argv) {
  // The keybinding's command line starts this program again: that launch only hands over.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--global-shortcut=", 18) == 0) quenzar::shell::run_app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  char* program[] = {argv[0], nullptr};
  quenzar::shell::run_app(1, program, [](quenzar::fw::App& app) { g_page.attach_and_run_tests(app); });
}
