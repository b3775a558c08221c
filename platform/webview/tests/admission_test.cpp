// Admission of module calls against a small policy: by key, window and content, web-view and window
// labels, refusal texts, and the windows a window command may target.
#include "platform/webview/admission.hpp"

#include <gtest/gtest.h>

namespace quenzar::fw {
namespace {

using nlohmann::json;

// Runs admit_module_call and window_target against one hand-built policy and compares their
// answers with tables of expected results. entry and remote build the allow and deny entries, and
// policy() assembles them once into a constant that all the tests share. Because that object stays
// put, the first test can identify a returned scope by its address. The tables cover both
// admission and refusal, so a change to the policy can shift the expected result of several rows
// in different tests.
AllowedCommand entry(std::vector<std::string> windows, std::optional<std::uint64_t> key = std::nullopt,
                     std::vector<std::string> webviews = {}) {
  AllowedCommand e;
  for (auto& w : windows) e.window_patterns.push_back(*GlobPattern::compile(std::move(w)));
  for (auto& v : webviews) e.webview_patterns.push_back(*GlobPattern::compile(std::move(v)));
  e.scope_key = key;
  return e;
}

// Differs from entry only in its content, which ties the entry to pages whose address fits the
// pattern; entries made by entry alone stand for local content.
AllowedCommand remote(const char* url, std::vector<std::string> windows) {
  AllowedCommand e = entry(std::move(windows));
  e.content = RemoteContent{*GlobPattern::compile(url)};
  return e;
}

// A small policy with each feature the rule has: several entries per key, scope keys, a
// global scope, web-view patterns, remote content, and a denied key.
const CommandPolicy& policy() {
  // Built on first use and never changed or moved afterwards, which keeps the addresses of its
  // scopes valid for comparison.
  static const CommandPolicy p = [] {
    CommandPolicy p;
    p.allowed["plugin:window|set_size"] = {entry({"hud", "notification", "pill"})};
    p.allowed["plugin:window|show"] = {entry({"main"}), entry({"hud", "notification", "pill"})};
    // Two entries admit the same window, one without a scope key and one with key 1, so a call
    // from main is admitted and carries just scope 1.
    p.allowed["plugin:opener|open_url"] = {entry({"main"}), entry({"main"}, 1)};
    p.allowed["plugin:opener|open_path"] = {entry({"main"}, 2)};
    p.allowed["plugin:fs|read_file"] = {entry({"main"}), entry({"main"}, 9)};  // 9: no such scope
    p.allowed["plugin:log|log"] = {entry({"nobody"}, std::nullopt, {"side-*"})};
    p.allowed["plugin:os|locale"] = {entry({"main"}), remote("https://docs.example/*", {"main"})};
    p.allowed["plugin:process|exit"] = {entry({"main"})};
    p.denied["plugin:process|exit"] = {remote("https://*", {"other"})};
    p.allowed["plugin:updater|check"] = {entry({"main"})};
    p.denied["plugin:updater|check"] = {entry({"nobody"})};  // local: its labels play no part
    p.command_scopes[1] = CommandScope{{json{{"url", "ms-settings:x"}}}, {}};
    p.command_scopes[2] = CommandScope{{json{{"path", "$DOWNLOAD/**"}}}, {}};
    p.global_scopes["opener"] = CommandScope{{json{{"url", "https://*"}}}, {}};
    p.global_scopes["fs"] = CommandScope{};
    const auto patterns = [](std::vector<std::string> labels) {
      std::vector<GlobPattern> out;
      for (auto& l : labels) out.push_back(*GlobPattern::compile(std::move(l)));
      return out;
    };
    // main may target every window, the overlays only one another. A label without an entry here,
    // such as "other", can act on itself alone.
    p.window_targets["main"] = patterns({"*"});
    for (const char* overlay : {"hud", "notification", "pill"})
      p.window_targets[overlay] = patterns({"hud", "notification", "pill"});
    return p;
  }();
  return p;
}

TEST(Admission, DecidesByKeyWindowAndContent) {
  struct Case {
    const char* command;
    const char* window;
    std::optional<const char*> page;  // remote content
    bool admitted;
    std::vector<std::uint64_t> scopes;
    const char* global = nullptr;
  };
  // Refused rows expect no scopes and no global scope, even where the policy has them for that
  // module: open_path from hud yields neither scope 2 nor the "opener" scope.
  const Case cases[] = {
      {"plugin:window|set_size", "pill", {}, true, {}},
      {"plugin:window|set_size", "main", {}, false, {}},
      {"plugin:window|show", "main", {}, true, {}},
      {"plugin:window|show", "notification", {}, true, {}},
      {"plugin:window|show", "settings", {}, false, {}},  // a label the table does not know
      {"plugin:window|show", "Main", {}, false, {}},      // case counts
      {"plugin:window|show", "", {}, false, {}},
      {"plugin:window|sho", "main", {}, false, {}},  // no prefix matching
      {"plugin:window|show ", "main", {}, false, {}},
      {"plugin:window|show", "main", "https://evil.example/", false, {}},
      {"plugin:opener|open_url", "main", {}, true, {1}, "opener"},
      {"plugin:opener|open_path", "main", {}, true, {2}, "opener"},
      {"plugin:opener|open_path", "hud", {}, false, {}},
      {"plugin:fs|read_file", "main", {}, true, {}, "fs"},  // its key names no scope
      {"plugin:log|log", "side-panel", {}, true, {}},       // the web view's label alone
      {"plugin:os|locale", "main", "https://docs.example/a", true, {}},
      {"plugin:os|locale", "main", "https://docs.example.evil/a", false, {}},
      {"plugin:process|exit", "main", {}, true, {}},
      {"plugin:process|exit", "main", "https://x.example/", false, {}},  // denied, remote
      {"plugin:updater|check", "main", {}, false, {}},                   // denied for local content
      {"audio_start", "main", {}, false, {}},                            // not a module command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window + (c.page ? std::string(" on ") + *c.page : ""));
    // The same label serves as window and web view here; the next test tells the two apart.
    const CallSource source{c.window, c.window, c.page ? std::optional<std::string_view>(*c.page) : std::nullopt};
    const Admission a = admit_module_call(policy(), c.command, source);
    EXPECT_EQ(a.admitted, c.admitted);
    // The admission returns pointers into the policy, so each is turned back into its key by
    // address. A copy of a scope would match no key, and the comparison below would fail for rows
    // that expect one.
    std::vector<std::uint64_t> keys;
    for (const CommandScope* s : a.scopes.command)
      for (const auto& [key, scope] : policy().command_scopes)
        if (&scope == s) keys.push_back(key);
    EXPECT_EQ(keys, c.scopes);
    // at() throws if a row names a global scope that the policy lacks, so a misspelt name cannot
    // pass as "none".
    const CommandScope* global = c.global ? &policy().global_scopes.at(c.global) : nullptr;
    EXPECT_EQ(a.scopes.global, global);
  }
}

TEST(Admission, WebViewAndWindowLabelsAreAlternatives) {
  // "nobody" fits the entry's window pattern while "elsewhere" does not fit "side-*", so one
  // matching label is enough. With "elsewhere" in both places neither fits.
  EXPECT_TRUE(admit_module_call(policy(), "plugin:log|log", {"nobody", "elsewhere", {}}).admitted);
  EXPECT_FALSE(admit_module_call(policy(), "plugin:log|log", {"elsewhere", "elsewhere", {}}).admitted);
}

TEST(Admission, RefusalTextAndModuleNames) {
  EXPECT_EQ(acl_refusal("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
  // The module name runs from the prefix to the bar and keeps its hyphens; without a bar or
  // without the prefix it is empty.
  EXPECT_EQ(module_of("plugin:window-state|filename"), "window-state");
  EXPECT_EQ(module_of("plugin:fs|scope-app-index"), "fs");
  EXPECT_EQ(module_of("plugin:nobar"), "");
  EXPECT_EQ(module_of("audio_start"), "");
  EXPECT_TRUE(is_module_command("plugin:x|y"));
  EXPECT_FALSE(is_module_command("plugins:x|y"));
}

TEST(Admission, WindowCommandsActOnTheCallerOrAWindowItMayTarget) {
  struct Case {
    const char* command;
    const char* caller;
    json args;
    std::optional<std::string> target;  // absent: refused
  };
  // An absent or null label means the caller, while a label that is not a string is refused. For
  // another window two things count: the caller may target it, and the target holds the command.
  // So main may set the size of hud though main does not hold set_size itself, and pill may not
  // show main though main holds show.
  const Case cases[] = {
      {"plugin:window|set_size", "pill", json::object(), "pill"},
      {"plugin:window|set_size", "pill", {{"label", "pill"}}, "pill"},
      {"plugin:window|set_size", "pill", {{"label", "hud"}}, "hud"},          // hud holds the command too
      {"plugin:window|set_size", "pill", {{"label", "main"}}, std::nullopt},  // main does not
      {"plugin:window|set_size", "pill", {{"label", nullptr}}, "pill"},
      {"plugin:window|set_size", "pill", {{"label", 3}}, std::nullopt},
      {"plugin:window|show", "pill", {{"label", "hud"}}, "hud"},
      {"plugin:window|show", "pill", {{"label", "main"}}, std::nullopt},  // an overlay never acts on main
      {"plugin:window|show", "pill", {{"label", "ghost"}}, std::nullopt},
      {"plugin:window|show", "main", {{"label", "pill"}}, "pill"},  // main shows and hides the overlays
      {"plugin:window|set_size", "main", {{"label", "hud"}}, "hud"},
      {"plugin:window|show", "other", {{"label", "main"}}, std::nullopt},  // no targets: itself only
      {"plugin:window|show", "other", {{"label", "other"}}, "other"},
      {"plugin:opener|open_url", "main", {{"label", "hud"}}, "main"},  // not a window command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.caller + " " + c.args.dump());
    const WindowTarget t = window_target(policy(), c.command, {c.caller, c.caller, {}}, c.args);
    // Compares optionals, so a refused row demands that no label is set at all, not merely an
    // empty one.
    EXPECT_EQ(t.label, c.target);
    if (!c.target) {
      EXPECT_TRUE(t.error.is_string());
    }
  }
  // The caller holds set_size but its target does not, and the refusal reads the same as for a
  // command the caller lacks.
  EXPECT_EQ(window_target(policy(), "plugin:window|set_size", {"pill", "pill", {}}, {{"label", "main"}}).error,
            "Command plugin:window|set_size not allowed by ACL");
}

}  // namespace
}  // namespace quenzar::fw
