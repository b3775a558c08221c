#include "platform/webview/module_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quenzar::fw {
namespace {

namespace fs = std::filesystem;

AllowedCommand for_windows(std::vector<std::string> labels) {
  AllowedCommand e;
  for (auto& l : labels) e.window_patterns.push_back(*GlobPattern::compile(std::move(l)));
  return e;
}

struct Fixture {
  fs::path resources;
  CommandPolicy policy;
  ModuleRegistry registry;
  Paths paths;

  Fixture() {
    char tmpl[] = "/tmp/quenzar-modules-XXXXXX";
    resources = mkdtemp(tmpl);
    fs::create_directories(resources / "icons");
    std::ofstream(resources / "icons/tray.png") << "png";
    for (const char* c : {"plugin:window|set_size", "plugin:store|load", "plugin:image|from_path", "plugin:tray|new",
                          "plugin:tray|set_icon", "plugin:os|locale"})
      policy.allowed[c] = {for_windows({"hud", "notification", "pill"})};
    for (const char* c : {"plugin:window|set_size", "plugin:store|load", "plugin:image|from_path", "plugin:tray|new",
                          "plugin:tray|set_icon"})
      registry.add(c, [](ModuleInvoke, Reply) {});
    paths = Paths{"/data/app", "/data/app/logs", resources.string()};
  }
  ~Fixture() { fs::remove_all(resources); }

  PreparedModuleCall prepare(const char* command, json args, const char* caller = "pill") {
    return prepare_module_call(policy, registry, paths, command, std::move(args), {caller, caller, {}}, {});
  }
};

TEST(ModuleCalls, DecidedBeforeTheHandlerRuns) {
  Fixture f;
  struct Case {
    const char* command;
    json args;
    std::optional<std::string> error;                             // absent: ready to run
    std::vector<std::pair<std::string, std::string>> files = {};  // pointer -> full path
  };
  const std::string res = fs::canonical(f.resources).string();
  const Case cases[] = {
      {"plugin:window|set_size", json::object(), {}},
      {"plugin:window|set_size", {{"label", "hud"}}, {}},
      {"plugin:window|set_size", {{"label", "main"}}, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:os|locale", json::object(),
       "command plugin:os|locale is not available: no module of this program provides it"},
      {"plugin:store|load", {{"path", "settings.json"}}, {}, {{"/path", "/data/app/settings.json"}}},
      {"plugin:store|load",
       {{"path", "../settings.json"}},
       "command plugin:store|load: argument path is refused: the path holds a \".\" or \"..\" name"},
      {"plugin:store|load",
       {{"path", "sub/settings.json"}},
       "command plugin:store|load: argument path is refused: a store name is one plain file name"},
      {"plugin:image|from_path", {{"path", "icons/tray.png"}}, {}, {{"/path", res + "/icons/tray.png"}}},
      {"plugin:image|from_path",
       {{"path", "/etc/passwd"}},
       "command plugin:image|from_path: argument path is refused: the path lies outside its folder"},
      {"plugin:tray|set_icon", {{"icon", json::array({1, 2, 3})}}, {}},  // bytes, not a file name
      {"plugin:tray|set_icon",
       {{"icon", "/etc/shadow"}},
       "command plugin:tray|set_icon: argument icon is refused: the path lies outside its folder"},
      {"plugin:tray|new",
       {{"options", {{"icon", "icons/tray.png"}}}},
       {},
       {{"/options/icon", res + "/icons/tray.png"}}},
      {"plugin:tray|new",
       {{"options", {{"icon", "../../etc/passwd"}}}},
       "command plugin:tray|new: argument icon is refused: the path holds a \".\" or \"..\" name"},
      {"plugin:tray|new", {{"options", "plain"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const PreparedModuleCall p = f.prepare(c.command, c.args);
    if (c.error) {
      EXPECT_FALSE(p.invoke.has_value());
      EXPECT_EQ(p.error, *c.error);
      continue;
    }
    ASSERT_TRUE(p.invoke.has_value()) << p.error.dump();
    EXPECT_NE(p.handler, nullptr);
    EXPECT_EQ(p.invoke->command, c.command);
    EXPECT_EQ(p.invoke->args, c.args);
    EXPECT_EQ(p.invoke->window_label, "pill");
    EXPECT_EQ(p.invoke->target_window, c.args.value("label", std::string("pill")));
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [pointer, path] : p.invoke->files) files.emplace_back(pointer, path.full());
    EXPECT_EQ(files, c.files);
  }
}

TEST(ModuleCalls, RegistryFindsExactNamesAndKeepsTheLastHandler) {
  ModuleRegistry r;
  int which = 0;
  r.add("plugin:os|locale", [&](ModuleInvoke, Reply) { which = 1; });
  r.add("plugin:os|locale", [&](ModuleInvoke, Reply) { which = 2; });
  ASSERT_NE(r.find("plugin:os|locale"), nullptr);
  (*r.find("plugin:os|locale"))(ModuleInvoke{}, make_reply("x", [](bool, json) {}));
  EXPECT_EQ(which, 2);
  EXPECT_EQ(r.find("plugin:os|local"), nullptr);
  EXPECT_EQ(r.find("plugin:os|locale "), nullptr);
}

}  // namespace
}  // namespace quenzar::fw
