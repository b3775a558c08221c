// The windows' grants as the framework receives them: the allowed-command table's shape,
// admission of calls against it, and the scopes that admitted calls receive.
#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/deployment.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "platform/webview/admission.hpp"

#include "apps/desktop/config/tests/built_context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace quenzar::config;
namespace fw = quenzar::fw;

// The record that the program builds, shared by the tests below. The table and scope tests read it
// directly; the admission tests go through policy(), which holds the same grants in the form the
// framework takes. The expected counts and lists therefore describe the real grants, and a change
// to a window's permissions has to be matched here.
const AppContext& context() { return test_support::built_context(); }

// The settings are static because the returned reference points into them. Every call gives the
// same object, which the Admission test relies on when it compares scope addresses.
const fw::CommandPolicy& policy() {
  static const fw::AppSettings settings = to_app_settings(context());
  return *settings.policy;
}

enum class Windows { Main, Overlays, Other };

// Compares the whole label list, order included. An entry for "hud" alone, or for the three
// overlays in another order, counts as Other.
Windows windows_of(const AllowedCommand& e) {
  std::vector<std::string> labels;
  for (const auto& p : e.window_patterns) labels.push_back(p.text());
  if (labels == std::vector<std::string>{"main"}) return Windows::Main;
  if (labels == std::vector<std::string>{"hud", "notification", "pill"}) return Windows::Overlays;
  return Windows::Other;
}

// "main; main with scope key 1; overlays" and so on.
std::string shape(const std::vector<AllowedCommand>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    const Windows w = windows_of(e);
    out += w == Windows::Main ? "main" : w == Windows::Overlays ? "overlays" : "other";
    if (e.scope_key) out += " with scope key " + std::to_string(*e.scope_key);
  }
  return out;
}

std::string module_of(const std::string& key) { return std::string(fw::module_of(key)); }

TEST(CommandTable, ShapesOfTheKeys) {
  const CommandTable& table = context().allowed_commands;
  EXPECT_EQ(table.size(), 171u);
  std::map<std::string, std::size_t> shapes;
  std::size_t entries = 0, main = 0, overlays = 0;
  for (const auto& [key, list] : table) {
    ++shapes[shape(list)];
    entries += list.size();
    for (const auto& e : list) {
      EXPECT_TRUE(std::holds_alternative<LocalContent>(e.content)) << key;
      // Anything that is not Main counts as an overlay entry here; an Other entry would still
      // show, because its shape contains "other" and matches no expected one.
      EXPECT_TRUE(e.webview_patterns.empty()) << key;
      (windows_of(e) == Windows::Main ? main : overlays) += 1;
    }
  }
  // The totals follow from the shapes below. Entries: 93*2 + 34*3 + 3 + 37 + 2 + 1 + 2 + 3 = 336.
  // For main: 93 + 34*2 + 1 + 37 + 2 + 1 + 2 = 204. For overlays: 93 + 34 + 2 + 3 = 132. A new
  // grant changes the shape counts and these sums together.
  EXPECT_EQ(entries, 336u);
  EXPECT_EQ(main, 204u);
  EXPECT_EQ(overlays, 132u);
  const std::map<std::string, std::size_t> expected = {
      {"main; overlays", 93},
      {"main; main; overlays", 34},
      {"main; overlays; overlays", 1},
      {"main", 37},
      {"main; main with scope key 1", 1},
      {"main with scope key 2", 1},
      {"main; main with scope key 3", 1},
      {"overlays", 3},
  };
  EXPECT_EQ(shapes, expected);
  EXPECT_EQ(shape(table.at("plugin:window|is_visible")), "main; overlays; overlays");
  EXPECT_EQ(shape(table.at("plugin:opener|open_url")), "main; main with scope key 1");
  EXPECT_EQ(shape(table.at("plugin:opener|open_path")), "main with scope key 2");
  EXPECT_EQ(shape(table.at("plugin:fs|read_file")), "main; main with scope key 3");
  EXPECT_EQ(shape(table.at("plugin:menu|popup")), "main; main; overlays");
  EXPECT_TRUE(context().denied_commands.empty());
}

TEST(CommandTable, KeysPerModuleAndWindowGroup) {
  // Counts keys, not entries: a key with two main entries and one overlay entry adds one to
  // all_four.
  struct Row {
    std::size_t all_four, main_only, overlays_only;
  };
  // The columns agree with the shapes in the test above: all_four sums to 128 = 93 + 34 + 1,
  // main_only to 40 = 37 + 3 keys with a scope key or two entries, and overlays_only to 3, for 171
  // keys in all.
  const std::map<std::string, Row> expected = {
      {"app", {8, 1, 0}},     {"autostart", {0, 3, 0}},    {"deep-link", {0, 1, 0}},       {"dialog", {0, 3, 0}},
      {"event", {4, 0, 0}},   {"fs", {0, 9, 0}},           {"global-shortcut", {0, 3, 0}}, {"image", {5, 0, 0}},
      {"log", {1, 0, 0}},     {"menu", {22, 0, 0}},        {"notification", {16, 0, 0}},   {"opener", {0, 3, 0}},
      {"os", {1, 6, 0}},      {"path", {8, 0, 0}},         {"process", {0, 2, 0}},         {"resources", {1, 0, 0}},
      {"store", {14, 0, 0}},  {"tray", {12, 0, 0}},        {"updater", {0, 4, 0}},         {"webview", {4, 0, 0}},
      {"window", {32, 2, 3}}, {"window-state", {0, 3, 0}},
  };
  std::map<std::string, Row> got;
  for (const auto& [key, list] : context().allowed_commands) {
    bool m = false, o = false;
    // A key can have several entries, so both flags are gathered over the whole list before the
    // key is put in a column.
    for (const auto& e : list) (windows_of(e) == Windows::Main ? m : o) = true;
    Row& r = got[module_of(key)];
    (m && o ? r.all_four : m ? r.main_only : r.overlays_only) += 1;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [module, row] : expected) {
    SCOPED_TRACE(module);
    EXPECT_EQ(got[module].all_four, row.all_four);
    EXPECT_EQ(got[module].main_only, row.main_only);
    EXPECT_EQ(got[module].overlays_only, row.overlays_only);
  }
}

// The keys granted to all four windows are the core modules' default sets plus a few more.
TEST(CommandTable, AllWindowsHoldTheCoreDefaultSets) {
  std::set<std::string> from_defaults;
  for (const auto& [name, m] : context().permission_catalogue) {
    if (!name.starts_with("core:")) continue;
    // A member must name a permission of the same module; at() throws on any other name and fails
    // the test. With "core:" cut off, command show of core:window becomes "plugin:window|show",
    // the form the table uses.
    for (const std::string& member : m.default_set->permissions)
      for (const std::string& c : m.permissions.at(member).commands_allowed)
        from_defaults.insert("plugin:" + name.substr(5) + "|" + c);
  }
  EXPECT_EQ(from_defaults.size(), 92u);
  for (const std::string& key : from_defaults) {
    const auto it = context().allowed_commands.find(key);
    ASSERT_NE(it, context().allowed_commands.end()) << key;
    // Main's entries come before the overlays' in each list, so the first and last entry are
    // enough, whatever lies between them.
    EXPECT_EQ(windows_of(it->second.front()), Windows::Main) << key;
    EXPECT_EQ(windows_of(it->second.back()), Windows::Overlays) << key;
  }
}

TEST(CommandTable, IterationOrder) {
  const CommandTable& table = context().allowed_commands;
  EXPECT_EQ(table.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(table.rbegin()->first, "plugin:window|unminimize");
  std::string last_window_state, first_window;
  // The loop keeps overwriting last_window_state but sets first_window once, which leaves the two
  // keys on either side of the border. "-" sorts before "|" in ASCII, so all window-state keys
  // must come before the window keys.
  for (const auto& [key, list] : table) {
    if (key.starts_with("plugin:window-state|")) last_window_state = key;
    if (key.starts_with("plugin:window|") && first_window.empty()) first_window = key;
  }
  EXPECT_LT(last_window_state, first_window);
  EXPECT_TRUE(table.contains("plugin:fs|scope-app-index"));
  EXPECT_TRUE(table.contains("plugin:fs|scope-app-recursive"));
}

TEST(CommandTable, Admission) {
  struct Case {
    const char* command;
    const char* window;
    bool admitted;
    // The scope keys and the module whose global scope the call should receive. Refused calls
    // leave both at their defaults, so they are also checked for receiving no scope.
    std::vector<std::uint64_t> keys = {};
    const char* global = nullptr;
  };
  const Case cases[] = {
      {"plugin:window|set_size", "pill", true},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|set_position", "hud", true},
      {"plugin:window|start_dragging", "main", false},
      {"plugin:window|set_title", "main", true},
      {"plugin:window|minimize", "main", true},
      {"plugin:window|set_title", "hud", false},
      {"plugin:window|set_title", "pill", false},
      {"plugin:window|set_title", "notification", false},
      {"plugin:window|minimize", "notification", false},
      {"plugin:window|is_visible", "main", true},
      {"plugin:window|is_visible", "notification", true},
      {"plugin:menu|popup", "main", true},
      {"plugin:tray|set_icon", "hud", true},
      {"plugin:window|show", "pill", true},
      {"plugin:opener|open_path", "main", true, {2}, "opener"},
      {"plugin:opener|open_path", "hud", false},
      {"plugin:opener|open_url", "main", true, {1}, "opener"},
      {"plugin:opener|reveal_item_in_dir", "main", true, {}, "opener"},
      {"plugin:opener|open_url", "pill", false},
      {"plugin:fs|read_file", "main", true, {3}, "fs"},
      {"plugin:fs|exists", "main", true, {}, "fs"},
      {"plugin:fs|read_file", "notification", false},
      {"plugin:os|locale", "main", true},
      {"plugin:os|locale", "hud", true},
      {"plugin:os|platform", "main", true},
      {"plugin:os|platform", "pill", false},
      {"plugin:os|hostname", "main", false},
      {"plugin:global-shortcut|register", "main", true},
      {"plugin:global-shortcut|register_all", "main", false},
      {"plugin:deep-link|register", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|set_always_on_top", "hud", false},
      {"plugin:fs|write_file", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:event|emit", "notification", true},
      {"plugin:store|load", "pill", true},
      {"plugin:process|exit", "main", true},
      {"plugin:process|exit", "hud", false},
      {"plugin:window|show", "settings", false},  // a label none of the four
      {"plugin:fs|scope-app-index", "main", true, {}, "fs"},
      {"plugin:core:window|show", "main", false},  // core modules are called without "core:"
      {"audio_start", "main", false},              // the program's own commands have no key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    // No URL in the caller means local content; the call further down passes one to act as a
    // remote page.
    const fw::Admission a = fw::admit_module_call(policy(), c.command, {c.window, c.window, std::nullopt});
    EXPECT_EQ(a.admitted, c.admitted);
    // An admission hands out pointers to scopes, not their keys. The key is found by matching the
    // address against the policy's own map, so a scope with equal values but another address would
    // not be found and the lists would differ.
    std::vector<std::uint64_t> keys;
    for (const CommandScope* s : a.scopes.command)
      for (const auto& [key, scope] : policy().command_scopes)
        if (&scope == s) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    // The global scope belongs to the module, so it comes with any admitted opener or fs command,
    // even one without a scope key such as reveal_item_in_dir.
    const CommandScope* global = c.global ? &policy().global_scopes.at(c.global) : nullptr;
    EXPECT_EQ(a.scopes.global, global);
    // Remote content is refused everything: every entry is local.
    EXPECT_FALSE(fw::admit_module_call(policy(), c.command, {c.window, c.window, "https://example.test/"}).admitted);
  }
}

TEST(CommandScopes, ValuesAndWhoNamesThem) {
  const AppContext& ctx = context();
  // Collects every command that names a key, so a scope that came to be shared by two commands
  // would show up as a second name in its list.
  std::map<std::uint64_t, std::vector<std::string>> named_by;
  for (const auto& [key, list] : ctx.allowed_commands)
    for (const auto& e : list)
      if (e.scope_key) named_by[*e.scope_key].push_back(key);
  EXPECT_EQ(named_by,
            (std::map<std::uint64_t, std::vector<std::string>>{
                {1, {"plugin:opener|open_url"}}, {2, {"plugin:opener|open_path"}}, {3, {"plugin:fs|read_file"}}}));
  ASSERT_EQ(ctx.command_scopes.size(), 3u);
  const auto https = [](std::string_view host, const char* rest) {
    return json{{"url", "https://" + std::string(host) + rest}};
  };
  const std::vector<json> key1 = {
      https(deployment::kSalesBookingHost, "/quenzar-sales"),
      https(deployment::kBillingPortalHost, "/*"),
      https(deployment::kApiHost, "/oauth/authorize*"),
      https(deployment::kStagingApiHost, "/oauth/authorize*"),
      https(deployment::kIdentityAccountHost, "/*"),
      json{{"url", "x-apple.systempreferences:com.apple.preference.notifications"}},
      json{{"url", "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.quenzar.desktop"}},
      json{{"url", "ms-settings:privacy-notifications"}},
  };
  // Vector equality also checks the order of the values and that there are no others.
  EXPECT_EQ(ctx.command_scopes.at(1).allow, key1);
  EXPECT_EQ(ctx.command_scopes.at(2).allow, (std::vector<json>{json{{"path", "$DOWNLOAD/**"}}}));
  EXPECT_EQ(ctx.command_scopes.at(3).allow,
            (std::vector<json>{json{{"path", "$DOWNLOAD/**/*"}}, json{{"path", "$APPLOG/**/*"}}}));

  ASSERT_EQ(ctx.global_scopes.size(), 2u);
  EXPECT_TRUE(ctx.global_scopes.at("fs").allow.empty());
  // The module's global scope is exactly the value list of this one permission, read from the
  // catalogue so that the URLs are not repeated here.
  EXPECT_EQ(ctx.global_scopes.at("opener").allow,
            *ctx.permission_catalogue.at("opener").permissions.at("allow-default-urls").scope_allow);
  for (const auto& [key, scope] : ctx.command_scopes) EXPECT_TRUE(scope.deny.empty());
  for (const auto& [module, scope] : ctx.global_scopes) EXPECT_TRUE(scope.deny.empty());
}

TEST(CommandScopes, WhatTheUrlCommandReaches) {
  // The two commands differ in their own scope, key 1 with URLs against key 2 with a path, and
  // share the opener module's global scope. A URL that both reach must therefore come from the
  // global values, and one that only open_url reaches from key 1.
  const fw::Admission a = fw::admit_module_call(policy(), "plugin:opener|open_url", {"main", "main", std::nullopt});
  const fw::Admission path_command =
      fw::admit_module_call(policy(), "plugin:opener|open_path", {"main", "main", std::nullopt});
  struct Case {
    std::string url;
    bool open_url, open_path;
  };
  const Case cases[] = {
      // The global values reach the path command too; only the URL command has the settings pages.
      {"https://any.example/page", true, true},
      {"https://" + std::string(deployment::kApiHost) + "/oauth/authorize?x=1", true, true},
      {"ms-settings:privacy-notifications", true, false},
      {"ms-settings:display", false, false},
      {"x-apple.systempreferences:com.apple.preference.notifications", true, false},
      {"mailto:team@example.test", true, true},
      {"tel:+491234", true, true},
      {"file:///etc/passwd", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fw::url_in_scope(a.scopes, c.url), c.open_url) << c.url;
    EXPECT_EQ(fw::url_in_scope(path_command.scopes, c.url), c.open_path) << c.url;
  }
  // The file-system commands other than reading a file receive no value at all.
  const fw::Admission exists = fw::admit_module_call(policy(), "plugin:fs|exists", {"main", "main", std::nullopt});
  EXPECT_TRUE(exists.scopes.command.empty());
  // The scope is present but empty, which is not the same as null; the check also guards the
  // dereference after it.
  ASSERT_NE(exists.scopes.global, nullptr);
  EXPECT_TRUE(exists.scopes.global->allow.empty() && exists.scopes.global->deny.empty());
}

TEST(CommandPolicy, TheFrameworkReceivesTheWholePolicy) {
  const AppContext& ctx = context();
  EXPECT_EQ(policy().catalogue.size(), ctx.permission_catalogue.size());
  EXPECT_EQ(policy().allowed.size(), ctx.allowed_commands.size());
  EXPECT_EQ(policy().denied.size(), ctx.denied_commands.size());
  EXPECT_EQ(policy().command_scopes.size(), ctx.command_scopes.size());
  EXPECT_EQ(policy().global_scopes.size(), ctx.global_scopes.size());
  // The scope state cache is shared, not copied.
  EXPECT_EQ(policy().scope_state.command_scopes.at(1), ctx.scope_state.command_scopes.at(1));
  EXPECT_EQ(policy().scope_state.global_scopes, ctx.scope_state.global_scopes);
  // The one part that does not come from the record: it is compared with what window_targets()
  // returns.
  EXPECT_EQ(policy().window_targets, window_targets());
}

// Every window and web-view command takes a "label": from an overlay it reaches the overlays and
// never "main"; from "main" it reaches every window that holds the command itself.
TEST(CommandPolicy, LabelTargetsForEveryWindowPair) {
  const std::vector<std::string> windows{"main", "hud", "pill", "notification"};
  std::size_t commands = 0;
  for (const auto& [key, entries] : policy().allowed) {
    if (!key.starts_with("plugin:window|") && !key.starts_with("plugin:webview|")) continue;
    ++commands;
    for (const auto& caller : windows)
      for (const auto& target : windows) {
        SCOPED_TRACE(key + " from " + caller + " on " + target);
        // Asks whether the target window holds the command, not the caller. With set_size, "main"
        // does not hold it but "pill" does, so "main" may name "pill".
        const bool holds = fw::admit_module_call(policy(), key, {target, target, std::nullopt}).admitted;
        // A window may always name itself, whatever it holds. From "hud" on "main", set_title is
        // held by the target and still refused, because only "main" may name "main"; from "main"
        // on "hud" it is refused because "hud" does not hold it.
        const bool may = caller == target || (holds && (caller == "main" || target != "main"));
        const fw::WindowTarget t =
            fw::window_target(policy(), key, {caller, caller, std::nullopt}, {{"label", target}});
        // A refused target gives no label at all rather than falling back to the caller's own
        // window.
        EXPECT_EQ(t.label, may ? std::optional<std::string>(target) : std::nullopt);
        if (!may) {
          EXPECT_EQ(t.error, "Command " + key + " not allowed by ACL");
        }
      }
  }
  // Without a matching key the loops would check nothing and the test would pass.
  EXPECT_GT(commands, 0u);
}

TEST(CommandPolicy, MalformedGrantsAreDefects) {
  const PermissionCatalogue& catalogue = context().permission_catalogue;
  // Resolves a single capability with one grant and no scope values of its own against the real
  // catalogue, so each case below varies only the windows and the reference.
  const auto resolve = [&](std::vector<std::string> windows, const char* reference) {
    return resolve_capabilities(catalogue, {Capability{std::move(windows), {Grant{reference, {}}}}});
  };
  // In turn: an unknown permission in a known module, an unknown module, and a reference that
  // names no module. EXPECT_THROW also accepts classes derived from std::logic_error, such as
  // std::out_of_range.
  EXPECT_THROW(resolve({"main"}, "core:window:allow-nothing"), std::logic_error);
  EXPECT_THROW(resolve({"main"}, "nowhere:default"), std::logic_error);
  EXPECT_THROW(resolve({"main"}, "default"), std::logic_error);
  // The explicit length keeps the zero byte inside the label; without it the string would end at
  // "ma" and be an ordinary label.
  EXPECT_THROW(resolve({std::string("ma\0in", 5)}, "log:default"), std::logic_error);
  // A small catalogue with one permission that both names a command and carries allow values, a
  // mix that must be rejected.
  PermissionCatalogue mixed;
  Permission both;
  both.identifier = "both";
  both.commands_allowed = {"read"};
  both.scope_allow = std::vector<json>{json{{"path", "$HOME/**"}}};
  mixed["m"].permissions.emplace("both", both);
  EXPECT_THROW(resolve_capabilities(mixed, {Capability{{"main"}, {Grant{"m:both", {}}}}}), std::logic_error);

  // A granted set reaches through to its members, across modules.
  const ResolvedPolicy p = resolve({"x"}, "core:default");
  // The same 92 keys that the core modules' default sets add up to in
  // AllWindowsHoldTheCoreDefaultSets.
  EXPECT_EQ(p.allowed.size(), 92u);
  EXPECT_TRUE(p.global_scopes.empty());
  // Values that name no command go to the module's global scope.
  const ResolvedPolicy scoped = resolve({"x"}, "fs:scope-download");
  EXPECT_TRUE(scoped.allowed.empty());
  EXPECT_EQ(scoped.global_scopes.at("fs").allow,
            (std::vector<json>{json{{"path", "$DOWNLOAD"}}, json{{"path", "$DOWNLOAD/*"}}}));
}

}  // namespace
