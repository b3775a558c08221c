// The modules that stand for the program's own parts, through the real bridge: autostart and
// window state (the program's parts recorded here), the start link and later ones, the page's log
// lines, the updater and the process commands.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "platform/webview/modules/program_hooks.hpp"
#include "platform/webview/state.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace quenzar::fw::testing {
namespace {

// Stands in for the program's autostart entry and window-state store: the callbacks lent to the
// app write here instead of touching the system, and the test drives them through page calls, then
// compares what was recorded. The callbacks and the test body may be on different threads, so each
// access takes the mutex.
struct Borrowed {
  std::mutex m;
  bool autostart = false;
  // Every call that reaches the callback is appended, so the test can check how many got through
  // as well as their values.
  std::vector<std::uint32_t> saved_flags;
  std::vector<std::pair<std::string, std::uint32_t>> restored;
};
// It has static storage because the lent callbacks capture nothing and reach it by name, whatever
// the lifetime of the app that holds them.
Borrowed g_borrowed;

}  // namespace

// Defined outside the unnamed namespaces so that other sources can link to it; the test below
// relies on it having been called on the app but doesn't call it itself.
void lend_program_parts(App& app) {
  app.state().manage(
      std::make_shared<modules::AutostartEntry>(modules::AutostartEntry{[] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          g_borrowed.autostart = true;
                                                                          return Status(Ok{});
                                                                        },
                                                                        [] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          g_borrowed.autostart = false;
                                                                          return Status(Ok{});
                                                                        },
                                                                        [] {
                                                                          std::lock_guard l(g_borrowed.m);
                                                                          return g_borrowed.autostart;
                                                                        }}));
  app.state().manage(std::make_shared<modules::WindowStateStore>(
      modules::WindowStateStore{".window-state.json",
                                [](App&, std::uint32_t flags) {
                                  // Nothing is written to disk: the flags are noted and success is
                                  // reported, so a failure seen by the page comes from the module
                                  // and not from here.
                                  std::lock_guard l(g_borrowed.m);
                                  g_borrowed.saved_flags.push_back(flags);
                                  return Status(Ok{});
                                },
                                [](App&, std::string_view label, std::uint32_t flags) {
                                  std::lock_guard l(g_borrowed.m);
                                  // The label arrives as a view, so it is copied into a string
                                  // that stays valid after the call returns.
                                  g_borrowed.restored.emplace_back(std::string(label), flags);
                                  return Status(Ok{});
                                }}));
}

namespace {

// Row order matters: autostart is read as off, switched on, then read again, and the records
// checked afterwards come from these same rows. Flags go up to 63, six bits all set, so 64 is the
// first value refused.
TEST(ProgramModules, AutostartWindowStateDeepLinkLogUpdater) {
  run_table({
      {"main", "autostart|is_enabled", {}, ok(false)},
      {"main", "autostart|enable", {}, ok(nullptr)},
      {"main", "autostart|is_enabled", {}, ok(true)},
      {"hud", "autostart|enable", {}, refused("plugin:autostart|enable")},
      {"main", "window-state|filename", {}, ok(".window-state.json")},
      {"main", "window-state|save_window_state", {{"flags", 3}}, ok(nullptr)},
      {"main", "window-state|restore_state", {{"label", "main"}}, ok(nullptr)},
      {"main", "window-state|restore_state", {{"label", "elsewhere"}}, err("no window is labelled elsewhere")},
      {"main", "window-state|save_window_state", {{"flags", 64}}, err("argument flags must be between 0 and 63")},
      {"main", "deep-link|get_current", {}, ok({"quenzar://start?from=probe"})},
      {"hud", "deep-link|get_current", {}, refused("plugin:deep-link|get_current")},
      {"main", "deep-link|register", {{"protocol", "x"}}, refused("plugin:deep-link|register")},
      {"hud", "log|log", {{"level", 5}, {"message", "page broke"}, {"location", "hud.js"}}, ok(nullptr)},
      {"hud", "log|log", {{"level", 2}, {"message", "page chatter"}}, ok(nullptr)},
      {"hud", "log|log", {{"level", 9}, {"message", "x"}}, err("argument level must be between 1 and 5")},
      {"main", "updater|check", {}, err("<any>")},
      {"main", "updater|install", {{"rid", 424242}}, err("unknown resource")},
      {"notification", "updater|check", {}, refused("plugin:updater|check")},
      {"main", "process|exit", {{"code", 300}}, err("argument code must be between 0 and 255")},
      {"hud", "process|exit", {}, refused("plugin:process|exit")},
      {"main", "global-shortcut|register", {{"shortcut", "Ctrl+K"}}, err("is not available")},
  });
  {
    // The scope releases the lock before the calls further down; the mutex is not recursive, and a
    // callback needing it would wait for as long as it was held here.
    std::lock_guard l(g_borrowed.m);
    // Just the one entry: the save with 64 was turned down before it reached the callback.
    EXPECT_EQ(g_borrowed.saved_flags, std::vector<std::uint32_t>{3});
    // The page gave no flags for main, so the module filled in 63, every bit; the label
    // "elsewhere" left no record.
    EXPECT_EQ(g_borrowed.restored, (std::vector<std::pair<std::string, std::uint32_t>>{{"main", 63}}));
  }
  // A later launch's link replaces the one the program started with.
  rig_app().emit("deep-link-received", "quenzar://later");
  rig_app().emit("deep-link-received", "https://not-ours.example");
  EXPECT_TRUE(eventually(
      [] {
        // Asked repeatedly for up to 5 s, as the emitted link may not have been taken in by the
        // first call. The answer is a list, here with one link.
        return calls("main", {{"plugin:deep-link|get_current", json::object()}})[0] ==
               json{{"ok", {"quenzar://later"}}};
      },
      5s));
  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("[ERROR][webview] hud.js: page broke"), std::string::npos) << log;
  // The level 2 line was answered with success like the level 5 one, so a page isn't told when its
  // line falls below the threshold and is left out.
  EXPECT_EQ(log.find("page chatter"), std::string::npos) << "the webview target is held at WARN";
}

}  // namespace
}  // namespace quenzar::fw::testing
