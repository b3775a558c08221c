// The file-system module: command permissions, groups of commands, directory scopes built from
// the base-directory variables, and the sets pairing a group with a directory scope.
#include "apps/desktop/config/src/policy/catalogue_rules.hpp"
#include "platform/base/text.hpp"

#include <cctype>

namespace quenzar::config::catalogue {

namespace {

constexpr std::string_view kCommands =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
    "read_text_file_lines read_text_file_lines_next remove rename seek size start_accessing_security_scoped_resource "
    "stat stop_accessing_security_scoped_resource truncate unwatch watch write write_file write_text_file";

// Allow permissions that cover more than their own command.
struct WiderAllow {
  std::string_view command;
  std::string_view allowed;
};
constexpr WiderAllow kWiderAllows[] = {
    {"read_text_file_lines", "read_text_file_lines read_text_file_lines_next"},
    {"write_file", "write_file open write"},
};

struct Group {
  std::string_view identifier;
  std::string_view allowed;
};
// The two app-specific groups end with a scope permission's identifier where a command would
// stand; the allowed-command table takes those over as keys.
constexpr Group kGroups[] = {
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat "
     "fstat exists watch unwatch"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"create-app-specific-dirs", "mkdir scope-app-index"},
    {"read-app-specific-dirs-recursive",
     "read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists scope-app-recursive"},
};

constexpr std::string_view kEmpty = "scope deny-webview-data-linux deny-webview-data-windows";

constexpr std::string_view kVariables =
    "$APPCACHE $APPCONFIG $APPDATA $APPLOCALDATA $APPLOG $AUDIO $CACHE $CONFIG $DATA $DESKTOP $DOCUMENT $DOWNLOAD "
    "$EXE $FONT $HOME $LOCALDATA $LOG $PICTURE $PUBLIC $RESOURCE $RUNTIME $TEMP $TEMPLATE $VIDEO";
// The stem "app" stands for the application's five directories, in this order.
constexpr std::string_view kAppVariables = "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG";

// The three scope permissions of a stem and the two groups its directory sets combine with.
struct ScopeForm {
  std::string_view suffix;      // of "scope-<stem>"
  std::string_view glob;        // after each variable, besides the variable alone; empty: none
  std::string_view set_suffix;  // "" or "-recursive" in the set names
};
constexpr ScopeForm kScopeForms[] = {{"", "/*", ""}, {"-index", "", ""}, {"-recursive", "/**", "-recursive"}};

std::vector<std::string> strings(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view w : words(list)) out.emplace_back(w);
  return out;
}

std::string stem_of(std::string_view variable) {
  std::string stem(variable.substr(1));
  for (char& c : stem) c = base::ascii_lower(c);
  return stem;
}

Permission scope_permission(const std::string& stem, const ScopeForm& form, std::string_view variables) {
  Permission p;
  p.identifier = "scope-" + stem + std::string(form.suffix);
  p.scope_allow = std::vector<json>{};
  for (std::string_view v : words(variables)) {
    p.scope_allow->push_back(json{{"path", std::string(v)}});
    if (!form.glob.empty()) p.scope_allow->push_back(json{{"path", std::string(v) + std::string(form.glob)}});
  }
  return p;
}

void add_directory_scopes(ModuleManifest& fs, const std::string& stem, std::string_view variables) {
  for (const ScopeForm& form : kScopeForms) add(fs, scope_permission(stem, form, variables));
  const std::string scope = "scope-" + stem;
  const std::string allow = "allow-" + stem;
  add(fs, permission_set(allow + "-meta", {"read-meta", scope + "-index"}));
  add(fs, permission_set(allow + "-meta-recursive", {"read-meta", scope + "-recursive"}));
  for (const ScopeForm& form : {kScopeForms[0], kScopeForms[2]}) {
    const std::string scoped = scope + std::string(form.suffix);
    add(fs, permission_set(allow + "-read" + std::string(form.set_suffix), {"read-all", scoped}));
    add(fs, permission_set(allow + "-write" + std::string(form.set_suffix), {"write-all", scoped}));
  }
}

}  // namespace

void add_fs_module(PermissionCatalogue& catalogue) {
  ModuleManifest fs;
  fs.default_set =
      permission_set("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});

  for (std::string_view c : words(kCommands)) {
    Permission allow = allow_permission(c);
    for (const WiderAllow& w : kWiderAllows)
      if (w.command == c) allow.commands_allowed = strings(w.allowed);
    add(fs, std::move(allow));
    add(fs, deny_permission(c));
  }
  for (const Group& g : kGroups) {
    Permission p;
    p.identifier = std::string(g.identifier);
    p.commands_allowed = strings(g.allowed);
    add(fs, std::move(p));
  }
  for (std::string_view id : words(kEmpty)) {
    Permission p;
    p.identifier = std::string(id);
    add(fs, std::move(p));
  }

  for (std::string_view v : words(kVariables)) add_directory_scopes(fs, stem_of(v), v);
  add_directory_scopes(fs, "app", kAppVariables);
  add(fs, permission_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));

  catalogue.emplace("fs", std::move(fs));
}

}  // namespace quenzar::config::catalogue
