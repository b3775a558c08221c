// Module calls after admission: what is decided before the handler runs, scoped paths confined, and
// the registry's exact names.
#include "platform/webview/module_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <variant>

namespace quenzar::fw {
namespace {

namespace fs = std::filesystem;

// Checks what prepare_module_call decides from a command policy, a handler registry, path roots
// and scope values. The fixture holds the first three beside a real temporary folder, and the
// scoped test passes its own scopes. Each table row gives a command with arguments, and the test
// compares either the refusal or the arguments and confined files meant for the handler. The
// handlers registered by the fixture are empty; only the last test, on the registry alone, calls
// one. This helper dereferences each compiled label unchecked, so labels must be valid patterns.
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
    // A writable array, because mkdtemp replaces the X characters in place; each fixture thus gets
    // a folder of its own.
    char tmpl[] = "/tmp/quenzar-modules-XXXXXX";
    resources = mkdtemp(tmpl);
    fs::create_directories(resources / "icons");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test resolves it.
    std::ofstream(resources / "icons/tray.png") << "png";
    // plugin:os|locale is allowed here but left out of the registry below, which is how the table
    // reaches the answer that no module provides it.
    for (const char* c : {"plugin:window|set_size", "plugin:store|load", "plugin:image|from_path", "plugin:tray|new",
                          "plugin:tray|set_icon", "plugin:os|locale"})
      policy.allowed[c] = {for_windows({"hud", "notification", "pill"})};
    // Each overlay may act on all three overlays but not on main, so a call from pill with label
    // hud passes and one with label main is refused.
    for (const char* overlay : {"hud", "notification", "pill"})
      for (const char* target : {"hud", "notification", "pill"})
        policy.window_targets[overlay].push_back(*GlobPattern::compile(target));
    // The fs and opener commands are registered but have no entry in policy.allowed; their rows
    // are decided by the scope values passed to prepare.
    for (const char* c : {"plugin:window|set_size", "plugin:store|load", "plugin:image|from_path", "plugin:tray|new",
                          "plugin:tray|set_icon", "plugin:fs|read_file", "plugin:fs|mkdir", "plugin:opener|open_path",
                          "plugin:opener|reveal_item_in_dir"})
      registry.add(c, [](ModuleInvoke, Reply) {});
    // Nothing is created under /data/app, so the store rows expect a path whose folder need not
    // exist. Only the resource root is a real folder.
    paths = Paths{"/data/app", "/data/app/logs", resources.string()};
  }
  ~Fixture() { fs::remove_all(resources); }

  // The default scopes are empty and let no scoped path through, as the last check of the scoped
  // test shows.
  PreparedModuleCall prepare(const char* command, json args, const char* caller = "pill", ScopeValues scopes = {}) {
    return prepare_module_call(policy, registry, paths, "com.example.app", command, std::move(args),
                               {caller, caller, {}}, std::move(scopes));
  }
};

// What a prepared call hands its handler: every file argument as a confined path (pointer, text the
// messages name, where it lies), and the arguments with those texts taken out.
struct Handed {
  json args;
  std::vector<std::tuple<std::string, std::string, std::string>> files;
};

Handed handed(const PreparedModuleCall& p) {
  // Reads p.invoke without a check, so callers must first have asserted that it holds a value.
  Handed h{p.invoke->args, {}};
  for (const ConfinedFile& f : p.invoke->files) h.files.emplace_back(f.pointer, f.requested, f.path.full());
  return h;
}

TEST(ModuleCalls, DecidedBeforeTheHandlerRuns) {
  Fixture f;
  struct Case {
    const char* command;
    json args;
    std::optional<std::string> error;                             // absent: ready to run
    std::vector<std::pair<std::string, std::string>> files = {};  // pointer -> full path
    json handler_args = nullptr;                                  // null: the arguments as given
  };
  // Confined paths come back resolved, so the expected prefix must be canonical too, in case the
  // temporary folder lies behind a symbolic link.
  const std::string res = fs::canonical(f.resources).string();
  // A file name moves out of the arguments into files under its JSON pointer:
  // {"options":{"icon":"icons/tray.png","id":"t"}} leaves {"options":{"id":"t"}} and a file at
  // /options/icon. A refusal names just the last key, icon. Values of another type, such as the
  // number 5 or a byte array, stay in the arguments and produce no file. An empty third field
  // means no error is expected.
  const Case cases[] = {
      {"plugin:window|set_size", json::object(), {}},
      {"plugin:window|set_size", {{"label", "hud"}}, {}},
      {"plugin:window|set_size", {{"label", "main"}}, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:os|locale", json::object(),
       "command plugin:os|locale is not available: no module of this program provides it"},
      {"plugin:store|load",
       {{"path", "settings.json"}, {"options", {{"autoSave", false}}}},
       {},
       {{"/path", "/data/app/stores/settings.json"}},
       {{"options", {{"autoSave", false}}}}},
      // Not stored beside the program's own files: no store name reaches them.
      {"plugin:store|load",
       {{"path", ".window-state.json"}},
       {},
       {{"/path", "/data/app/stores/.window-state.json"}},
       json::object()},
      {"plugin:store|load", {{"path", 5}}, {}},  // not a file name: the handler's argument error
      {"plugin:store|load",
       {{"path", "../settings.json"}},
       "command plugin:store|load: argument path is refused: the path holds a \".\" or \"..\" name"},
      {"plugin:store|load",
       {{"path", "sub/settings.json"}},
       "command plugin:store|load: argument path is refused: a store name is one plain file name"},
      {"plugin:image|from_path",
       {{"path", "icons/tray.png"}},
       {},
       {{"/path", res + "/icons/tray.png"}},
       json::object()},
      {"plugin:image|from_path",
       {{"path", "/etc/passwd"}},
       "command plugin:image|from_path: argument path is refused: the path lies outside its folder"},
      {"plugin:tray|set_icon", {{"icon", json::array({1, 2, 3})}}, {}},  // bytes, not a file name
      {"plugin:tray|set_icon",
       {{"icon", "/etc/shadow"}},
       "command plugin:tray|set_icon: argument icon is refused: the path lies outside its folder"},
      {"plugin:tray|new",
       {{"options", {{"icon", "icons/tray.png"}, {"id", "t"}}}},
       {},
       {{"/options/icon", res + "/icons/tray.png"}},
       {{"options", {{"id", "t"}}}}},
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
    EXPECT_EQ(p.invoke->args, c.handler_args.is_null() ? c.args : c.handler_args);
    EXPECT_EQ(p.invoke->window_label, "pill");
    // Without a label argument the target is the calling window. value() throws on anything but an
    // object, so the arguments of accepted rows must be objects.
    EXPECT_EQ(p.invoke->target_window, c.args.value("label", std::string("pill")));
    std::vector<std::pair<std::string, std::string>> files;
    for (const ConfinedFile& file : p.invoke->files) files.emplace_back(file.pointer, file.path.full());
    EXPECT_EQ(files, c.files);
  }
}

// Paths that the scope decides: checked before the handler runs, relative ones only below their
// base folder and without "." or "..", each list entry on its own.
TEST(ModuleCalls, ScopedPathsReachTheHandlerConfined) {
  Fixture f;
  // The home folder lies inside the fixture's folder, so its destructor removes it as well;
  // remove_all deletes the link made below without following it.
  const fs::path home = f.resources / "home";
  const fs::path dl = home / "Downloads";
  fs::create_directories(dl / "a");
  fs::create_directories(home / ".config");
  std::ofstream(dl / "top.txt") << "top";
  std::ofstream(dl / "a/top.txt") << "a-top";
  std::ofstream(home / "secret.txt") << "secret";
  // Makes the download folder known in the XDG way: with XDG_CONFIG_HOME unset, the file is looked
  // up in $HOME/.config, and both $DOWNLOAD and the base folder Download then mean dl.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  // Shows why ".." cannot be joined away as text: up/../top.txt would shorten to
  // Downloads/top.txt, but the file system follows up to home and then goes to the folder above
  // home.
  fs::create_symlink(home, dl / "up");  // "a" is a folder; "up" leads out
  // Copied into a string, since the setenv below may invalidate the pointer that getenv returned.
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // One entry covers everything below the download folder, and the second list stays empty. The
  // scopes hold a pointer to this object, so it must outlive the calls to prepare.
  const CommandScope downloads{{json{{"path", "$DOWNLOAD/**"}}}, {}};
  const ScopeValues scopes{{&downloads}, nullptr};
  // The handler's path is compared with this resolved form, while messages and the requested text
  // keep the unresolved one in given. For a/top.txt with base folder Download, requested is given
  // + "/a/top.txt" and the path is d + "/a/top.txt".
  const std::string d = fs::canonical(dl).string();
  const std::string given = dl.string();

  struct Case {
    const char* command;
    json args;
    std::variant<std::string, Handed> answer;  // the refusal, or what the handler gets
  };
  // A relative path is joined to its base folder before it is judged, so refusals quote the joined
  // text. The mkdir row shows that a target which does not exist yet can still be confined. In a
  // list each entry gets its own pointer, /paths/0 and /paths/1, but one bad entry refuses the
  // whole call, and an empty list is refused too.
  const Case cases[] = {
      {"plugin:fs|read_file",
       {{"path", given + "/top.txt"}},
       Handed{json::object(), {{"/path", given + "/top.txt", d + "/top.txt"}}}},
      {"plugin:fs|read_file",
       {{"path", "a/top.txt"}, {"options", {{"baseDir", "Download"}}}},
       Handed{{{"options", {{"baseDir", "Download"}}}}, {{"/path", given + "/a/top.txt", d + "/a/top.txt"}}}},
      // ".." in a relative path is refused as in an absolute one, never joined away.
      {"plugin:fs|read_file",
       {{"path", "a/../top.txt"}, {"options", {{"baseDir", "Download"}}}},
       "forbidden path: " + given + "/a/../top.txt"},
      {"plugin:fs|read_file",
       {{"path", "up/../top.txt"}, {"options", {{"baseDir", "Download"}}}},
       "forbidden path: " + given + "/up/../top.txt"},
      {"plugin:fs|read_file",
       {{"path", "./top.txt"}, {"options", {{"baseDir", "Download"}}}},
       "forbidden path: " + given + "/./top.txt"},
      {"plugin:fs|read_file", {{"path", given + "/../secret.txt"}}, "forbidden path: " + given + "/../secret.txt"},
      {"plugin:fs|read_file", {{"path", given + "/up/secret.txt"}}, "forbidden path: " + given + "/up/secret.txt"},
      {"plugin:fs|read_file",
       {{"path", "/etc/passwd"}, {"options", {{"baseDir", "Download"}}}},
       "command plugin:fs|read_file: argument path must be relative to its base folder"},
      {"plugin:fs|read_file", {{"path", "x"}, {"options", {{"baseDir", "Nowhere"}}}}, "unknown base folder: Nowhere"},
      {"plugin:fs|read_file",
       {{"path", "x"}, {"options", {{"baseDir", 3}}}},
       "command plugin:fs|read_file: argument options.baseDir must be a string"},
      {"plugin:fs|read_file",
       {{"path", "x"}, {"options", "Download"}},
       "command plugin:fs|read_file: argument options must be an object"},
      {"plugin:fs|read_file", {{"path", 7}}, Handed{{{"path", 7}}, {}}},  // the handler's argument error
      {"plugin:fs|mkdir",
       {{"path", "new"}, {"options", {{"baseDir", "Download"}, {"recursive", true}}}},
       Handed{{{"options", {{"baseDir", "Download"}, {"recursive", true}}}}, {{"/path", given + "/new", d + "/new"}}}},
      {"plugin:opener|open_path",
       {{"path", (home / "secret.txt").string()}},
       "Not allowed to open path " + (home / "secret.txt").string()},
      {"plugin:opener|open_path",
       {{"path", "top.txt"}, {"options", {{"baseDir", "Download"}}}},
       "Not allowed to open path top.txt"},  // the opener takes no base folder
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", {given + "/top.txt", given + "/a"}}},
       Handed{json::object(),
              {{"/paths/0", given + "/top.txt", d + "/top.txt"}, {"/paths/1", given + "/a", d + "/a"}}}},
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", {given + "/top.txt", (home / "secret.txt").string()}}},
       "Not allowed to open path " + (home / "secret.txt").string()},
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", json::array()}},
       "command plugin:opener|reveal_item_in_dir: argument paths must name at least one file"},
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", {given + "/top.txt", 4}}},
       "command plugin:opener|reveal_item_in_dir: argument paths must be a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The caller is main, which the fixture's policy does not list for any command.
    const PreparedModuleCall p = f.prepare(c.command, c.args, "main", scopes);
    if (const auto* refusal = std::get_if<std::string>(&c.answer)) {
      EXPECT_FALSE(p.invoke.has_value());
      EXPECT_EQ(p.error, *refusal);
      continue;
    }
    ASSERT_TRUE(p.invoke.has_value()) << p.error.dump();
    const Handed want = std::get<Handed>(c.answer);
    const Handed got = handed(p);
    EXPECT_EQ(got.args, want.args);
    EXPECT_EQ(got.files, want.files);
  }
  // Without scope values nothing is reachable.
  EXPECT_EQ(f.prepare("plugin:fs|read_file", {{"path", given + "/top.txt"}}, "main").error,
            "forbidden path: " + given + "/top.txt");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(ModuleCalls, RegistryFindsExactNamesAndKeepsTheLastHandler) {
  ModuleRegistry r;
  int which = 0;
  r.add("plugin:os|locale", [&](ModuleInvoke, Reply) { which = 1; });
  // A second add under the same name replaces the first handler, so the call below must set which
  // to 2.
  r.add("plugin:os|locale", [&](ModuleInvoke, Reply) { which = 2; });
  ASSERT_NE(r.find("plugin:os|locale"), nullptr);
  (*r.find("plugin:os|locale"))(ModuleInvoke{}, make_reply("x", [](bool, json) {}));
  EXPECT_EQ(which, 2);
  // One name is a character short and the next has a trailing blank: lookup neither matches
  // prefixes nor trims, and a miss gives a null pointer.
  EXPECT_EQ(r.find("plugin:os|local"), nullptr);
  EXPECT_EQ(r.find("plugin:os|locale "), nullptr);
}

}  // namespace
}  // namespace quenzar::fw
