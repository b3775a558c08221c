// The permission naming rule ("allow-"/"deny-" plus the kebab-case command) and the manifests and
// catalogue built from it.
#include "apps/desktop/config/src/policy/catalogue_rules.hpp"

#include <algorithm>
#include <stdexcept>

namespace quenzar::config {

namespace catalogue {

// Turns compact, blank-separated constant lists into module manifests and gathers them in one
// catalogue. A list is split into words, each command word yields an allow and a deny permission,
// and the add functions file them under their identifiers. Modules that follow this rule alone
// come from a table of names and lists, while others can call the same helpers and add what the
// rule does not cover. A repeated identifier or rule module name throws instead of being dropped.
std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < list.size()) {
    // With no blank left, find returns npos and the minimum makes it the list's length, so the
    // last word is kept and the loop ends.
    const auto end = std::min(list.find(' ', start), list.size());
    // Leading or doubled blanks give an empty stretch, which is skipped. The words are views into
    // the list, so its text must outlive them.
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Permission allow_permission(std::string_view command) {
  Permission p;
  p.identifier = "allow-" + kebab(command);
  p.commands_allowed = {std::string(command)};
  return p;
}

Permission deny_permission(std::string_view command) {
  Permission p;
  p.identifier = "deny-" + kebab(command);
  p.commands_denied = {std::string(command)};
  return p;
}

PermissionSet permission_set(std::string_view identifier, std::vector<std::string_view> members) {
  return PermissionSet{std::string(identifier), "", std::vector<std::string>(members.begin(), members.end())};
}

void add(ModuleManifest& manifest, Permission permission) {
  // Copied out first, because the permission itself is moved away in the next statement.
  std::string key = permission.identifier;
  if (!manifest.permissions.emplace(std::move(key), std::move(permission)).second)
    throw std::logic_error("permission catalogue: repeated permission identifier");
}

// Sets live in a map apart from permissions, so the repeat check here does not notice a permission
// with the same identifier.
void add(ModuleManifest& manifest, PermissionSet set) {
  std::string key = set.identifier;
  if (!manifest.permission_sets.emplace(std::move(key), std::move(set)).second)
    throw std::logic_error("permission catalogue: repeated permission set identifier");
}

// For the command "read_dir" this adds "allow-read-dir" and "deny-read-dir". The default
// identifiers are stored as given and not checked against the permissions, so a misspelt one
// passes here unnoticed.
ModuleManifest rule_module(std::string_view commands, std::string_view defaults) {
  ModuleManifest m;
  m.default_set = permission_set("default", words(defaults));
  for (std::string_view c : words(commands)) {
    add(m, allow_permission(c));
    add(m, deny_permission(c));
  }
  return m;
}

void add_rule_modules(PermissionCatalogue& catalogue, std::span<const RuleModuleData> modules) {
  for (const RuleModuleData& m : modules) {
    if (!catalogue.emplace(m.name, rule_module(m.commands, m.defaults)).second)
      throw std::logic_error("permission catalogue: repeated module name");
  }
}

}  // namespace catalogue

// Each call builds a new catalogue that the caller owns.
PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  catalogue::add_core_modules(catalogue);
  catalogue::add_plugin_modules(catalogue);
  catalogue::add_fs_module(catalogue);
  return catalogue;
}

}  // namespace quenzar::config
