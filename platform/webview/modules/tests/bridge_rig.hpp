#pragma once
// The rig of the module bridge tests: an application with the four windows of the program, each
// showing a test page that calls commands through the real bridge with the program's own command
// policy, the desktop's stand-ins (a fake xdg-open on PATH, fake bus services), and what the
// tests ask of them. Run under the xvfb-session rig (private X server, session bus and home).
// Threading: the main loop owns the main thread; the helpers are for the test thread.
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quenzar::fw::testing {

// For the test files, which live in this namespace too.
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RigOptions {
  std::vector<std::string> launch_args;
  std::function<void(App&)> prepare;  // before the loop starts
  std::function<void(App&)> setup;    // the set-up hook
  std::function<void(CommandPolicy&)> adjust_policy;
};

// Builds the application, waits for every page, runs `tests` on a thread of its own and ends the
// loop with its status; answers the loop's exit status.
int run_rig(int argc, char** argv, RigOptions options, std::function<int()> tests);

App& rig_app();
const CommandPolicy& rig_policy();

// Lends the modules the program's autostart entry and window-state store, recording their use
// (beside the tests that read the record).
void lend_program_parts(App& app);

// --- calling commands from a window's page -------------------------------------------------

using Call = std::pair<std::string, json>;  // full command name, arguments
// Each call's answer in order: {"ok": value} or {"err": error}.
json calls(const std::string& window, const std::vector<Call>& list);
int start_calls(const std::string& window, const std::vector<Call>& list);
// Makes every call at once, as a page does that does not wait for one answer before the next
// call; nothing of their answers is reported.
void fire_calls(const std::string& window, const std::vector<Call>& list);
json results_of(int id, std::chrono::seconds limit = std::chrono::seconds(30));

// An event the page emits through its bridge's plain route: {"ok": null} or {"err": error}.
json page_emit(const std::string& window, const std::string& event, const json& payload);
// A POST of `body` (any text) to `url` from the page: {"status": code, "text": answer}.
json raw_call(const std::string& window, const std::string& url, const std::string& body);

// Expectations: a pattern of the answer ("<any>", "<string>", "<number>", "<object>" stand for any
// such value; objects need only the keys they name), an error holding a text, or the refusal.
json ok(json pattern);
json err(const std::string& text);
json refused(const std::string& command);
bool matches(const json& pattern, const json& value);

struct Row {
  std::string window;
  std::string command;  // without "plugin:"
  json args;
  json expect;
};
void run_table(const std::vector<Row>& rows);

// Reloads the window's page and waits until the new one is ready (60 s at most).
bool reload_page(const std::string& window);

// --- events a page hears ---------------------------------------------------------------------

// The page listens through its bridge, as the interface does.
void listen_in(const std::string& window, const std::string& event);
void clear_events();
std::optional<json> wait_event(const std::string& window, const std::string& event, std::chrono::milliseconds limit);
bool seen_event(const std::string& window, const std::string& event);

// --- the desktop's stand-ins ----------------------------------------------------------------

// A fake bus service of fixtures/fake_desktop_services.py ("notifications" or "watcher").
class FakeService {
 public:
  explicit FakeService(const std::string& kind);
  ~FakeService();
  bool ready() const { return ready_; }
  std::string log_text() const;
  std::vector<json> calls(const std::string& name) const;
  std::optional<json> wait_for(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(10)) const;

 private:
  int pid_ = -1;
  bool ready_ = false;
  std::filesystem::path log_;
};

// ActionInvoked sent by a bus peer that is not the notification server.
void spoof_action_signal(std::uint32_t id);

// The argument lists the fake xdg-open was started with, in order.
std::vector<std::vector<std::string>> xdg_open_calls();

// Answers the first dialog `answer` accepts (it runs on the main thread); false after 10 s.
bool answer_dialog(const std::function<bool(GtkWidget*)>& answer);
GtkWidget* find_menu_bar(GtkWindow* window);

// --- files -----------------------------------------------------------------------------------

std::filesystem::path data_dir();
// A PNG in the resource folder (beside the test program) for the duration of the run.
std::string icon_file_name();
std::filesystem::path log_file();
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
json bytes_of(const std::string& text);
// What a page's call answered with raw bytes (a Uint8Array) looks like in the results: the bytes,
// or past 4 KiB their length and FNV-1a hash.
json uint8array_of(const std::string& text);
json png_bytes(int width, int height);
bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit);

// Puts the test's user-dirs.dirs (and a Downloads link) back however the test ends.
struct DownloadSetting {
  fs::path home = std::getenv("HOME");
  fs::path config = std::getenv("XDG_CONFIG_HOME") ? fs::path(std::getenv("XDG_CONFIG_HOME")) : home / ".config";
  void set(const std::string& line) { write_text(config / "user-dirs.dirs", line + "\n"); }
  void link_downloads_to(const fs::path& target) {
    fs::rename(home / "Downloads", home / "Downloads.kept");
    fs::create_symlink(target, home / "Downloads");
  }
  ~DownloadSetting() {
    if (fs::is_symlink(home / "Downloads")) {
      fs::remove(home / "Downloads");
      fs::rename(home / "Downloads.kept", home / "Downloads");
    }
    set("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"");
  }
};

}  // namespace quenzar::fw::testing
