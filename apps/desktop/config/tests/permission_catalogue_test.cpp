// The permission catalogue as built: counts per module, the naming rule and its exceptions,
// default sets, the file-system module's generated entries, and iteration orders.
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"

#include "apps/desktop/config/tests/built_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace quenzar::config;

const PermissionCatalogue& catalogue() { return test_support::built_context().permission_catalogue; }

// Command names use underscores and permission identifiers use hyphens: "get_current" becomes
// "get-current".
std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Command names the module's permissions mention (the two scope identifiers that stand among
// fs commands are not commands).
std::set<std::string> commands_of(const ModuleManifest& m) {
  // Both lists are gathered into one set, so a command that has an allow and a deny permission
  // counts once.
  std::set<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    for (const auto& c : p.commands_allowed) out.insert(c);
    for (const auto& c : p.commands_denied) out.insert(c);
  }
  // A hyphen tells the scope identifiers apart, since the commands are spelled with underscores.
  std::erase_if(out, [](const std::string& c) { return c.find('-') != std::string::npos; });
  return out;
}

// True for a permission that names exactly one command, on one side, has an identifier derived
// from it and sets nothing else. "get_current" in commands_allowed requires "allow-get-current".
// Two commands on one side, one on each side, or none at all give false.
bool follows_rule(const Permission& p) {
  const auto no_scope = !p.scope_allow && !p.scope_deny && !p.description && !p.platforms && p.revision == 0;
  if (p.commands_allowed.size() == 1 && p.commands_denied.empty())
    return no_scope && p.identifier == "allow-" + kebab(p.commands_allowed[0]);
  if (p.commands_denied.size() == 1 && p.commands_allowed.empty())
    return no_scope && p.identifier == "deny-" + kebab(p.commands_denied[0]);
  return false;
}

TEST(PermissionCatalogue, CountsPerModule) {
  struct Row {
    const char* module;
    std::size_t commands, permissions, defaults, sets;
  };
  // Rows are matched with the catalogue by position, so they must stay in byte order of the module
  // names; a new module has to be inserted at its sorted place.
  const Row rows[] = {
      {"autostart", 3, 6, 3, 0},
      {"core", 0, 0, 9, 0},
      {"core:app", 16, 32, 8, 0},
      {"core:event", 4, 8, 4, 0},
      {"core:image", 5, 10, 5, 0},
      {"core:menu", 22, 44, 22, 0},
      {"core:path", 8, 16, 8, 0},
      {"core:resources", 1, 2, 1, 0},
      {"core:tray", 12, 24, 12, 0},
      {"core:webview", 18, 36, 4, 0},
      {"core:window", 79, 158, 28, 0},
      {"deep-link", 4, 8, 1, 0},
      {"dialog", 3, 10, 3, 0},
      {"fs", 27, 140, 3, 151},
      {"global-shortcut", 5, 10, 0, 0},
      {"log", 1, 2, 1, 0},
      {"notification", 16, 32, 16, 0},
      {"opener", 3, 7, 3, 0},
      {"os", 8, 16, 7, 0},
      {"process", 2, 4, 2, 0},
      {"store", 14, 28, 14, 0},
      {"updater", 4, 8, 4, 0},
      {"window-state", 3, 6, 3, 0},
  };
  // This must stop the test on a mismatch, because the loop indexes rows with a running counter
  // and would pass its end.
  ASSERT_EQ(catalogue().size(), std::size(rows));
  std::size_t i = 0, core_commands = 0, core_permissions = 0, plugin_commands = 0, plugin_permissions = 0;
  for (const auto& [name, m] : catalogue()) {
    const Row& r = rows[i++];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, r.module);  // byte order of the names
    EXPECT_EQ(commands_of(m).size(), r.commands);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    // The optional is dereferenced in the next lines, so a module without a default set has to end
    // the test here.
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions.size(), r.defaults);
    EXPECT_EQ(m.permission_sets.size(), r.sets);
    EXPECT_FALSE(m.extra.has_value());
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier);
    for (const auto& [id, s] : m.permission_sets) {
      EXPECT_EQ(id, s.identifier);
      EXPECT_EQ(s.description, "");
    }
    const bool core = name.starts_with("core");
    // The file-system module is left out of the totals because its command groups and scopes break
    // the ratio of two permissions to a command; its entries are counted by kind in a test of
    // their own.
    if (name == "fs") continue;
    (core ? core_commands : plugin_commands) += commands_of(m).size();
    (core ? core_permissions : plugin_permissions) += m.permissions.size();
  }
  EXPECT_EQ(core_commands, 165u);
  // Exactly twice the 165 commands: the core modules have one allow and one deny permission for
  // each command and nothing more.
  EXPECT_EQ(core_permissions, 330u);
  EXPECT_EQ(plugin_commands, 66u);
  // Twice 66 is 132, and five come on top: the allow and deny forms of "ask" and "confirm" in
  // dialog, and "allow-default-urls" in opener.
  EXPECT_EQ(plugin_permissions, 137u);
}

TEST(PermissionCatalogue, EveryCommandHasTheRulesTwoPermissionsAndOnlyListedOnesDepart) {
  // Each entry departs for one of three reasons: the dialog forms name a command other than their
  // identifier suggests, the opener entry names no command, and the two fs entries allow more than
  // one. The comparison below works both ways, so an entry that starts to follow the rule also
  // fails until it is removed here.
  const std::set<std::pair<std::string, std::string>> outside_rule = {
      {"dialog", "allow-ask"},    {"dialog", "allow-confirm"},      {"dialog", "deny-ask"},
      {"dialog", "deny-confirm"}, {"opener", "allow-default-urls"}, {"fs", "allow-read-text-file-lines"},
      {"fs", "allow-write-file"},
  };
  for (const auto& [name, m] : catalogue()) {
    SCOPED_TRACE(name);
    for (const std::string& c : commands_of(m)) {
      EXPECT_TRUE(m.permissions.contains("allow-" + kebab(c))) << c;
      EXPECT_TRUE(m.permissions.contains("deny-" + kebab(c))) << c;
    }
    for (const auto& [id, p] : m.permissions) {
      if (name == "fs" && !id.starts_with("allow-") && !id.starts_with("deny-")) continue;  // groups and scopes
      // These two share the deny- prefix but belong to no command, so the rule can't apply to
      // them.
      if (id.starts_with("deny-webview-data-")) continue;
      EXPECT_EQ(follows_rule(p), !outside_rule.contains({name, id})) << id;
    }
  }
  // Several forms of one command.
  const auto& dialog = catalogue().at("dialog").permissions;
  // All three identifiers lead to the single command "message", so allowing or denying any of them
  // concerns the same command.
  for (const char* form : {"ask", "confirm", "message"}) {
    EXPECT_EQ(dialog.at(std::string("allow-") + form).commands_allowed, std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.at(std::string("deny-") + form).commands_denied, std::vector<std::string>{"message"});
  }
  const auto& fs = catalogue().at("fs").permissions;
  // The allow and deny forms are not mirror images: allowing also lists "open" and "write", while
  // the deny form names "write_file" alone. The same holds below for reading lines, where only the
  // allow form includes the "next" command.
  EXPECT_EQ(fs.at("allow-write-file").commands_allowed, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.at("deny-write-file").commands_denied, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.at("allow-read-text-file-lines").commands_allowed,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(fs.at("deny-read-text-file-lines").commands_denied, std::vector<std::string>{"read_text_file_lines"});

  // This permission carries a scope and no command. It adds URL patterns and must be combined with
  // a permission such as "allow-open-url", which the module's default set does.
  const Permission& urls = catalogue().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty() && urls.commands_denied.empty() && !urls.scope_deny);
  ASSERT_TRUE(urls.scope_allow.has_value());
  // Compared as parsed JSON, so the order of the patterns counts but the text formatting does not.
  EXPECT_EQ(json(*urls.scope_allow),
            json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  // The only scope list outside "fs".
  for (const auto& [name, m] : catalogue()) {
    for (const auto& [id, p] : m.permissions) {
      if (name != "fs" && id != "allow-default-urls") {
        EXPECT_FALSE(p.scope_allow || p.scope_deny) << name << " " << id;
      }
    }
  }
}

TEST(PermissionCatalogue, DefaultSetsNameTheirOwnPermissions) {
  for (const auto& [name, m] : catalogue()) {
    // The members of "core" are the default sets of other modules, such as "core:path:default", so
    // they can't be found among its own permissions.
    if (name == "core") continue;
    for (const std::string& member : m.default_set->permissions) {
      EXPECT_TRUE(m.permissions.contains(member) || m.permission_sets.contains(member)) << name << " " << member;
      // A default set may not list a deny permission directly. "deny-default" in fs passes because
      // it is a permission set and not a permission.
      EXPECT_FALSE(m.permissions.contains(member) && member.starts_with("deny-")) << name << " " << member;
    }
  }
  const auto members = [](const char* module) { return catalogue().at(module).default_set->permissions; };
  EXPECT_EQ(members("core"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(members("core:resources"), std::vector<std::string>{"allow-close"});
  EXPECT_EQ(catalogue().at("core:resources").permissions.size(), 2u);
  EXPECT_EQ(members("deep-link"), std::vector<std::string>{"allow-get-current"});
  EXPECT_TRUE(members("global-shortcut").empty());
  EXPECT_EQ(members("opener"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(members("fs"),
            (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  EXPECT_EQ(members("store").front(), "allow-load");  // stored order, not byte order
  EXPECT_EQ(members("store").back(), "allow-save");
  const auto os = members("os");
  // The module has 8 commands but 7 default entries; the host name is the one that must be granted
  // explicitly.
  EXPECT_EQ(std::count(os.begin(), os.end(), "allow-hostname"), 0);
  const auto dialog = members("dialog");
  EXPECT_EQ(std::count_if(dialog.begin(), dialog.end(),
                          [](const auto& m) { return m == "allow-ask" || m == "allow-confirm"; }),
            0);
  // One identifier is the beginning of the other, so both must exist as separate keys, and a
  // shortened one must miss.
  EXPECT_TRUE(catalogue().at("store").permissions.contains("allow-get"));
  EXPECT_TRUE(catalogue().at("store").permissions.contains("allow-get-store"));
  EXPECT_FALSE(catalogue().at("store").permissions.contains("allow-ge"));  // no prefix look-ups
  // The framework's own version command sorts between these two and follows the rule.
  const auto app = commands_of(catalogue().at("core:app"));
  // The set is sorted, so this finds the first command after "supports_multiple_windows"; the
  // check against "version" then pins it between the two without spelling out its name.
  const auto version =
      std::find_if(app.begin(), app.end(), [](const auto& c) { return c > "supports_multiple_windows"; });
  // The iterator is dereferenced next, which is not allowed at the end.
  ASSERT_NE(version, app.end());
  EXPECT_LT(*version, "version");
  EXPECT_NE(std::find(members("core:app").begin(), members("core:app").end(), "allow-" + kebab(*version)),
            members("core:app").end());
}

TEST(PermissionCatalogue, FileSystemEntriesFollowTheirVariables) {
  const ModuleManifest& fs = catalogue().at("fs");
  std::size_t commands = 0, groups = 0, empty = 0, scopes = 0, values = 0;
  for (const auto& [id, p] : fs.permissions) {
    EXPECT_FALSE(p.scope_deny.has_value()) << id;
    const bool has_commands = !p.commands_allowed.empty() || !p.commands_denied.empty();
    // An entry has commands or a scope, not both, so the four kinds counted below don't overlap
    // and their order of testing doesn't hide anything. Together they make 54 + 8 + 3 + 75 = 140,
    // the number in the table of counts.
    EXPECT_FALSE(has_commands && p.scope_allow) << id;
    if (p.scope_allow) {
      ++scopes;
      values += p.scope_allow->size();
    } else if (!has_commands) {
      ++empty;
    } else if (id.starts_with("allow-") || id.starts_with("deny-")) {
      ++commands;
    } else {
      ++groups;
    }
  }
  // 27 commands with an allow and a deny permission each.
  EXPECT_EQ(commands, 54u);
  // One create- entry, five read- entries and two write- entries, the same numbers that the order
  // test finds.
  EXPECT_EQ(groups, 8u);
  // The bare "scope" and the two "deny-webview-data-" entries have neither commands nor an allowed
  // scope.
  EXPECT_EQ(empty, 3u);
  // 75 fits 25 variables with three scopes each: index, plain and recursive.
  EXPECT_EQ(scopes, 75u);
  // A variable with one base directory adds 1 + 2 + 2 = 5 paths. "app" stands for five directories
  // and adds 5 + 10 + 10 = 25, so 24 * 5 + 25 = 145.
  EXPECT_EQ(values, 145u);

  // Keeps the stored order, so the comparisons below check the sequence of paths as well as their
  // content.
  const auto paths = [&](const char* id) {
    std::vector<std::string> out;
    for (const json& v : *fs.permissions.at(id).scope_allow) out.push_back(v.at("path"));
    return out;
  };
  EXPECT_EQ(paths("scope-exe-index"), std::vector<std::string>{"$EXE"});
  EXPECT_EQ(paths("scope-exe"), (std::vector<std::string>{"$EXE", "$EXE/*"}));
  EXPECT_EQ(paths("scope-download-recursive"), (std::vector<std::string>{"$DOWNLOAD", "$DOWNLOAD/**"}));
  EXPECT_EQ(paths("scope-app-index"),
            (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(paths("scope-app").size(), 10u);
  // Each directory takes two places, itself and then its pattern. $APPCACHE is the fourth of five,
  // so it stands at 2 * 3 = 6 and its pattern at 7.
  EXPECT_EQ(paths("scope-app")[6], "$APPCACHE");
  EXPECT_EQ(paths("scope-app-recursive")[7], "$APPCACHE/**");
  EXPECT_TRUE(fs.permissions.at("scope").commands_allowed.empty() && !fs.permissions.at("scope").scope_allow);

  // A set's name gives its two members: the action selects the command group and the variable
  // selects the scope, so download and read yield "read-all" with "scope-download". The meta
  // action without a suffix takes the index scope.
  EXPECT_EQ(fs.permission_sets.at("allow-download-read").permissions,
            (std::vector<std::string>{"read-all", "scope-download"}));
  EXPECT_EQ(fs.permission_sets.at("allow-app-meta").permissions,
            (std::vector<std::string>{"read-meta", "scope-app-index"}));
  EXPECT_EQ(fs.permission_sets.at("allow-video-write-recursive").permissions,
            (std::vector<std::string>{"write-all", "scope-video-recursive"}));
  // The one set that is not built from an action and a variable; both members are deny entries of
  // this module.
  EXPECT_EQ(fs.permission_sets.at("deny-default").permissions,
            (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
  // Every set pairs a group with a scope of this module.
  for (const auto& [id, set] : fs.permission_sets)
    for (const std::string& member : set.permissions)
      EXPECT_TRUE(fs.permissions.contains(member)) << id << " " << member;
}

TEST(PermissionCatalogue, IterationOrders) {
  std::vector<std::string> modules;
  for (const auto& [name, m] : catalogue()) modules.push_back(name);
  const auto core = std::find(modules.begin(), modules.end(), "core");
  ASSERT_NE(core, modules.end());
  EXPECT_EQ(*(core + 1), "core:app");
  // Nine "core:" modules follow "core", which comes first because a string sorts before any longer
  // string that begins with it.
  EXPECT_EQ(*(core + 9), "core:window");

  std::vector<std::string> ids;
  for (const auto& [id, p] : catalogue().at("fs").permissions) ids.push_back(id);
  // Counts the unbroken run of identifiers with this prefix from a given index. The fixed indices
  // below are built from these runs, so one added permission shifts all that follow.
  const auto prefix_run = [&](std::size_t from, const std::string& prefix) {
    std::size_t n = 0;
    while (from + n < ids.size() && ids[from + n].starts_with(prefix)) ++n;
    return n;
  };
  EXPECT_EQ(prefix_run(0, "allow-"), 27u);
  EXPECT_EQ(ids[27], "create-app-specific-dirs");
  // Two per command would give 27 here; the two "deny-webview-data-" entries make it 29, and the
  // next run starts at 28 + 29 = 57.
  EXPECT_EQ(prefix_run(28, "deny-"), 29u);
  const auto watch = std::find(ids.begin(), ids.end(), "deny-watch");
  // "deny-wa" sorts before "deny-we" and that before "deny-wr", which puts the two data entries
  // between the commands watch and write.
  EXPECT_EQ(*(watch + 1), "deny-webview-data-linux");
  EXPECT_EQ(*(watch + 3), "deny-write");
  EXPECT_EQ(prefix_run(57, "read-"), 5u);
  EXPECT_EQ(ids[62], "scope");
  EXPECT_EQ(ids[63], "scope-app");
  EXPECT_EQ(ids[ids.size() - 2], "write-all");
  EXPECT_EQ(ids.back(), "write-files");

  const auto& sets = catalogue().at("fs").permission_sets;
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  // "deny-default" is last, so the set before it is the last of the allow- sets.
  EXPECT_EQ(std::prev(sets.end(), 2)->first, "allow-video-write-recursive");
  EXPECT_EQ(sets.rbegin()->first, "deny-default");
}

}  // namespace
