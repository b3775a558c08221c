// What a hostile page tries through the real bridge, across the modules: a download folder above
// home, store names outside the stores, the program's own events, keys given twice.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quenzar::fw::testing {
namespace {

// A download folder that holds the home folder would open every file of the user: it is no download
// folder at all, however it is set.
TEST(HostilePage, ADownloadFolderAboveHomeReachesNothing) {
  DownloadSetting setting;
  const fs::path key = setting.home / ".ssh/id_rsa";
  write_text(key, "KEY");
  struct Case {
    const char* name;
    std::string line;
    bool downloads_link;
  } cases[] = {
      {"$HOME/..", "XDG_DOWNLOAD_DIR=\"$HOME/..\"", false},
      {"the parent of home", "XDG_DOWNLOAD_DIR=\"" + setting.home.parent_path().string() + "\"", false},
      {"Downloads a link to the parent of home", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.downloads_link) setting.link_downloads_to(setting.home.parent_path());
    setting.set(c.line);
    run_table({
        {"main", "fs|read_file", {{"path", key.string()}}, err("forbidden path")},
        {"main", "fs|read_file", {{"path", "id_rsa"}, {"options", {{"baseDir", "Download"}}}}, err("forbidden path")},
        {"main", "opener|open_path", {{"path", key.string()}}, err("Not allowed to open path")},
        {"main", "opener|reveal_item_in_dir", {{"paths", {key.string()}}}, err("Not allowed to open path")},
        {"main", "path|resolve_directory", {{"directory", "Download"}}, ok("<string>")},  // the setting is read
    });
  }
  for (const auto& args : xdg_open_calls())
    for (const auto& arg : args) EXPECT_EQ(arg.find(".ssh"), std::string::npos) << arg;
}

// A store is a plain name in a folder of its own: no name reaches the program's own files beside it.
TEST(HostilePage, StoreNamesReachOnlyStores) {
  const std::string geometry = R"({"main":{"width":1000,"height":700,"x":30,"y":40}})";
  write_text(data_dir() / ".window-state.json", geometry);
  const json loaded = calls("hud", {{"plugin:store|load", {{"path", ".window-state.json"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded;
  const json rid = loaded["ok"];
  const json off_screen{{"width", 1},  {"height", 1},      {"x", -30000},
                        {"y", -30000}, {"visible", false}, {"decorated", false}};
  run_table({
      {"hud", "store|get", {{"rid", rid}, {"key", "main"}}, ok({nullptr, false})},
      {"hud", "store|set", {{"rid", rid}, {"key", "main"}, {"value", off_screen}}, ok(nullptr)},
      {"hud", "store|save", {{"rid", rid}}, ok(nullptr)},
  });
  EXPECT_EQ(read_text(data_dir() / ".window-state.json"), geometry);
  EXPECT_EQ(json::parse(read_text(data_dir() / "stores/.window-state.json")), (json{{"main", off_screen}}));
  EXPECT_EQ(fs::status(data_dir() / "stores").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The program's own events (deep links here, menu and tray activations) never come from a page, by
// either route; a page's own events still reach pages and native listeners.
TEST(HostilePage, ProgramEventsComeOnlyFromTheProgram) {
  const std::string forged = "quenzar://auth?code=forged";
  listen_in("main", "deep-link-received");
  clear_events();
  const std::string refusal = "event deep-link-received is sent only by the program, never by a page";
  run_table({
      {"pill", "event|emit", {{"event", "deep-link-received"}, {"payload", forged}}, err(refusal)},
      {"pill",
       "event|emit_to",
       {{"target", "main"}, {"event", "deep-link-received"}, {"payload", forged}},
       err(refusal)},
      {"hud",
       "event|emit",
       {{"event", "menu:activated"}, {"payload", {{"id", "quit"}}}},
       err("sent only by the program")},
  });
  EXPECT_EQ(page_emit("notification", "deep-link-received", forged), (json{{"err", refusal}}));
  EXPECT_EQ(page_emit("hud", "tray:event", {{"id", "t"}, {"type", "Click"}}),
            (json{{"err", "event tray:event is sent only by the program, never by a page"}}));
  const json current = calls("main", {{"plugin:deep-link|get_current", json::object()}})[0];
  EXPECT_FALSE(current.dump().find("forged") != std::string::npos) << current;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(seen_event("main", "deep-link-received"));

  std::mutex m;
  std::vector<json> logged;
  const auto id = rig_app().listen("hud:log", [&](const json& p) {
    std::lock_guard l(m);
    logged.push_back(p);
  });
  EXPECT_EQ(page_emit("hud", "hud:log", {{"level", "warn"}, {"message", "m"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard l(m);
        return !logged.empty();
      },
      5s))
      << "hud:log goes from the pages to the program";
  rig_app().unlisten(id);
}

// A key given twice is an argument error naming the argument that holds it, for the program's
// commands and the modules' alike: it never reaches a handler, whichever value would have won.
TEST(HostilePage, KeysGivenTwiceNeverReachAHandler) {
  const std::string log = (data_dir() / "logs/day/hud.log").string();
  write_text(log, "log");
  struct Case {
    std::string command;
    std::string body;
    std::string error;
  } cases[] = {
      {"audio_start",
       R"({"config":{"server_url":"ws://127.0.0.1:9/","auth_token":"first","session_id":"s","auth_token":"second"}})",
       "command audio_start: argument config duplicate field `auth_token`"},
      {"portal_bind_global_shortcuts",
       R"({"shortcuts":[{"id":"note","accelerator":"<Control>n","description":"d","id":"record"}]})",
       "command portal_bind_global_shortcuts: argument shortcuts duplicate field `id`"},
      {"plugin:fs|read_file", R"({"path":")" + log + R"(","path":"/etc/passwd"})",
       "command plugin:fs|read_file: argument path is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json answer = raw_call("main", "ipc://localhost/" + c.command, c.body);
    EXPECT_EQ(answer["status"], 400) << answer;
    EXPECT_EQ(answer["text"], json(c.error).dump()) << answer;
  }
}

}  // namespace
}  // namespace quenzar::fw::testing
