#pragma once
// The program's command policy, built from constants: the permission catalogue of the
// framework's modules, and the windows' grants over it, resolved into the allowed and denied
// command tables and the scopes. A malformed constant is a defect: std::logic_error.
#include "platform/webview/command_policy.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quenzar::config {

using json = nlohmann::json;

using fw::AllowedCommand;
using fw::CommandContent;
using fw::CommandPolicy;
using fw::CommandScope;
using fw::CommandScopes;
using fw::CommandTable;
using fw::GlobalScopes;
using fw::GlobPattern;
using fw::LocalContent;
using fw::ModuleManifest;
using fw::Permission;
using fw::PermissionCatalogue;
using fw::PermissionSet;
using fw::RemoteContent;
using fw::ScopeStateCache;
using fw::ScopeStateSlot;

// Every module the web interface can call: "core" and the nine "core:" modules, the twelve
// plugin modules and "fs".
PermissionCatalogue permission_catalogue();

// One grant of a capability: a permission or set named "<module>:<identifier>", optionally with
// scope values of its own (which become a command scope of every command it allows).
struct Grant {
  std::string reference;
  std::vector<json> scope_allow;
};

// The grants that a group of windows holds, in order.
struct Capability {
  std::vector<std::string> windows;
  std::vector<Grant> grants;
};

// "main" first, then the three overlays.
std::vector<Capability> window_capabilities();

// Which windows a window may act on through a "label" argument: "main" runs the interface, which
// shows and hides the overlays, so it may act on every window; an overlay only on the overlays.
fw::WindowTargets window_targets();

struct ResolvedPolicy {
  CommandTable allowed;
  CommandTable denied;
  CommandScopes command_scopes;
  GlobalScopes global_scopes;
};

// Resolves every grant through the catalogue: one table entry per grant and command it allows
// (or denies), in capability and grant order; scoped grants get the keys 1, 2, ... in order;
// the scope values of granted permissions that name no command form their module's global scope.
ResolvedPolicy resolve_capabilities(const PermissionCatalogue& catalogue, const std::vector<Capability>& capabilities);

// The whole policy from the constants: catalogue, resolved tables and scopes, window targets.
CommandPolicy command_policy();

}  // namespace quenzar::config
