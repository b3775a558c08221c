#pragma once
// Record shapes of the command policy that the program hands to the framework: the permission
// catalogue of the modules, the allowed and denied command tables per window, and the scope
// values that admitted commands receive. Built once before the App exists; read-only after.
#include "platform/webview/glob.hpp"
#include "platform/webview/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::fw {

// --- the catalogue: a vocabulary of permissions; it grants nothing by itself ---------------

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allow;  // absent and empty are different
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::uint32_t revision = 0;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // order is part of the data
};

struct ModuleManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // keyed by identifier, byte order
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<nlohmann::json> extra;
};

// Module name -> manifest; byte order puts "core" directly before "core:app".
using PermissionCatalogue = std::map<std::string, ModuleManifest, std::less<>>;

// --- the command tables: what each window may call ---------------------------------------

struct LocalContent {};  // the program's own interface
struct RemoteContent {
  GlobPattern url;  // pages whose URL matches
};
using CommandContent = std::variant<LocalContent, RemoteContent>;

struct AllowedCommand {
  CommandContent content = LocalContent{};
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_key;  // into CommandScopes
};

// "plugin:<module>|<command>" -> one entry per grant, in grant order.
using CommandTable = std::map<std::string, std::vector<AllowedCommand>, std::less<>>;

// --- scopes: which resources an admitted command may reach -------------------------------

// Each value is an object with one member: "url" (a Text glob) or "path" (a Path glob that
// begins with a base-directory variable such as "$DOWNLOAD").
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using CommandScopes = std::map<std::uint64_t, CommandScope>;
using GlobalScopes = std::map<std::string, CommandScope, std::less<>>;  // by module name

// Typed values modules derive from a scope on first use; starts empty. Shared because the
// policy never changes while the cached values behind it do.
using ScopeStateSlot = std::shared_ptr<StateRegistry>;

struct ScopeStateCache {
  std::map<std::uint64_t, ScopeStateSlot> command_scopes;  // one slot per command-scope key
  ScopeStateSlot global_scopes;
};

// Which other windows a window's page may act on through the "label" argument of a window or
// web-view command, by the caller's window label. A caller without an entry acts on itself only.
using WindowTargets = std::map<std::string, std::vector<GlobPattern>, std::less<>>;

struct CommandPolicy {
  PermissionCatalogue catalogue;
  CommandTable allowed;
  CommandTable denied;
  CommandScopes command_scopes;
  GlobalScopes global_scopes;
  ScopeStateCache scope_state;
  WindowTargets window_targets;
};

}  // namespace quenzar::fw
