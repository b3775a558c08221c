// The plugin modules: their commands, default sets, and the permissions outside the naming rule.
#include "apps/desktop/config/src/policy/catalogue_rules.hpp"

namespace quenzar::config::catalogue {

namespace {

// Fills the permission catalogue with the plugin modules. Each row gives a module name, its
// commands and the members of its default set, the last two as space-separated lists.
// add_plugin_modules hands the whole table to add_rule_modules, then looks modules up by name to
// add the permissions made by hand. Default sets name their members as plain text, so opener may
// list allow-default-urls here although that permission joins the catalogue later; names are
// looked up when capabilities are resolved.
constexpr RuleModuleData kModules[] = {
    {"autostart", "disable enable is_enabled", "allow-enable allow-disable allow-is-enabled"},
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"dialog", "message open save", "allow-message allow-save allow-open"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"log", "log", "allow-log"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
     "allow-register-listener allow-cancel allow-get-pending allow-remove-active allow-get-active "
     "allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel allow-create-channel "
     "allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"os", "arch exe_extension family hostname locale os_type platform version",
     "allow-arch allow-exe-extension allow-family allow-locale allow-os-type allow-platform allow-version"},
    {"process", "exit restart", "allow-exit allow-restart"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values",
     "allow-load allow-get-store allow-set allow-get allow-has allow-delete allow-clear allow-reset allow-keys "
     "allow-values allow-entries allow-length allow-reload allow-save"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
    {"window-state", "filename restore_state save_window_state",
     "allow-filename allow-restore-state allow-save-window-state"},
};

// Takes the permission by value and changes nothing but its identifier, so the result keeps the
// commands it was made with.
Permission renamed(Permission p, std::string identifier) {
  p.identifier = std::move(identifier);
  return p;
}

}  // namespace

void add_plugin_modules(PermissionCatalogue& catalogue) {
  // Must run first: the at() calls below expect the dialog and opener modules to be there already.
  add_rule_modules(catalogue, kModules);

  // "ask" and "confirm" are both forms of the one message command.
  ModuleManifest& dialog = catalogue.at("dialog");
  for (const char* form : {"ask", "confirm"}) {
    add(dialog, renamed(allow_permission("message"), std::string("allow-") + form));
    add(dialog, renamed(deny_permission("message"), std::string("deny-") + form));
  }

  // Names no command, so resolve_capabilities puts these URLs into the opener module's global
  // scope; listing a command here as well would make it throw.
  Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  // scope_allow is an optional, so it must hold a vector before the loop pushes through it.
  default_urls.scope_allow = std::vector<json>{};
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allow->push_back(json{{"url", url}});
  add(catalogue.at("opener"), std::move(default_urls));
}

}  // namespace quenzar::config::catalogue
