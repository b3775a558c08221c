#pragma once
// Record shapes of the command policy: the permission catalogue of the framework's modules,
// the allowed/denied command tables per window, and the scope values that admitted commands
// receive. The program fills these tables in its built-in configuration.
#include "platform/webview/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenzar::config {

using json = nlohmann::json;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<json>> scope_allow;  // absent and empty are different
  std::optional<std::vector<json>> scope_deny;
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
  std::map<std::string, Permission> permissions;  // keyed by identifier, byte order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<json> extra;
};

// Module name -> manifest; byte order puts "core" directly before "core:app".
using PermissionCatalogue = std::map<std::string, ModuleManifest>;

// A glob over window labels, web-view labels or scope values, kept as written.
struct GlobPattern {
  std::string pattern;
};

struct LocalContent {};
struct RemoteContent {
  GlobPattern url;
};
using CommandContent = std::variant<LocalContent, RemoteContent>;

struct AllowedCommand {
  CommandContent content = LocalContent{};
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// "plugin:<module>|<command>" -> one entry per grant, in grant order.
using CommandTable = std::map<std::string, std::vector<AllowedCommand>>;

struct CommandScope {
  std::vector<json> allow;
  std::vector<json> deny;
};

using CommandScopes = std::map<std::uint64_t, CommandScope>;
using GlobalScopes = std::map<std::string, CommandScope>;

// Typed values resolved from a scope on first use; starts empty. Shared because the record
// itself never changes while the cached values behind it do.
using ScopeStateSlot = std::shared_ptr<fw::StateRegistry>;

struct ScopeStateCache {
  std::map<std::uint64_t, ScopeStateSlot> command_scopes;  // one slot per command-scope key
  ScopeStateSlot global_scopes;
};

}  // namespace quenzar::config
