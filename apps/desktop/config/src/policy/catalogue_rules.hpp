#pragma once
// Shared steps of the catalogue builders: the naming rule of command permissions and the
// manifests built from it. Builders only allocate; a repeated identifier is a defect (throws).
#include "apps/desktop/config/permissions.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace quenzar::config::catalogue {

// The blank-separated words of a constant list.
std::vector<std::string_view> words(std::string_view list);

// "set_as_app_menu" -> "set-as-app-menu".
std::string kebab(std::string_view command);

// "allow-<kebab>" allowing [command] and "deny-<kebab>" denying it; no scope lists.
Permission allow_permission(std::string_view command);
Permission deny_permission(std::string_view command);

PermissionSet permission_set(std::string_view identifier, std::vector<std::string_view> members);

// Inserts under the permission's identifier; a second insert under the same one is a defect.
void add(ModuleManifest& manifest, Permission permission);
void add(ModuleManifest& manifest, PermissionSet set);

// A module whose permissions are exactly the rule's two for each of `commands`, with the
// default set `defaults` (identifiers, in stored order).
ModuleManifest rule_module(std::string_view commands, std::string_view defaults);

struct RuleModuleData {
  std::string_view name;
  std::string_view commands;  // blank-separated, byte order
  std::string_view defaults;  // blank-separated identifiers, stored order
};
// Inserts one rule module per entry under its name; a repeated name is a defect.
void add_rule_modules(PermissionCatalogue& catalogue, std::span<const RuleModuleData> modules);

void add_core_modules(PermissionCatalogue& catalogue);
void add_plugin_modules(PermissionCatalogue& catalogue);
void add_fs_module(PermissionCatalogue& catalogue);

}  // namespace quenzar::config::catalogue
