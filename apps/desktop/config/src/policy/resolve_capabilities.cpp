// Resolves the windows' capabilities through nested permission sets into allowed and denied commands
// with their scopes. An unknown or too deeply nested reference is a defect and throws.
#include "apps/desktop/config/permissions.hpp"

#include <stdexcept>
#include <utility>

namespace quenzar::config {

namespace {

// Turns the grants of each capability into allowed and denied commands, keyed by names such as
// "plugin:log|log". resolve splits a reference into module and identifier, and resolve_in follows
// sets down to single permissions, going back through resolve for members that name another
// module. resolve_capabilities then files each permission under its commands or, when it has none,
// under the module's global scope. A reference that can't be resolved ends in defect, which
// throws, so no partial policy is returned.
[[noreturn]] void defect(const std::string& what) { throw std::logic_error("command policy: " + what); }

// "core:window" is called as "window"; plugin modules keep their names.
std::string_view called_name(std::string_view module) {
  return module.starts_with("core:") ? module.substr(5) : module;
}

// Points into the catalogue rather than copying, so the catalogue must stay unchanged while these
// are in use.
struct Resolved {
  std::string_view module;
  const Permission* permission;
};

void resolve(const PermissionCatalogue& catalogue, std::string_view reference, std::vector<Resolved>& out, int depth);

void resolve_in(const PermissionCatalogue& catalogue, std::string_view module, const ModuleManifest& manifest,
                std::string_view identifier, std::vector<Resolved>& out, int depth) {
  // The depth starts at 0 and grows by one per nested set, so level 8 still passes and level 9
  // throws. This also ends a set that contains itself.
  if (depth > 8) defect("permission sets nest too deep at " + std::string(identifier));
  const PermissionSet* set = nullptr;
  // The name "default" means the module's default set if it has one; otherwise it is looked up
  // like other names, permissions before sets.
  if (identifier == "default" && manifest.default_set) {
    set = &*manifest.default_set;
  } else if (const auto p = manifest.permissions.find(identifier); p != manifest.permissions.end()) {
    out.push_back({module, &p->second});
    return;
  } else if (const auto s = manifest.permission_sets.find(identifier); s != manifest.permission_sets.end()) {
    set = &s->second;
  } else {
    defect("unknown permission " + std::string(module) + ":" + std::string(identifier));
  }
  for (const std::string& member : set->permissions) {
    // A member with a colon names another module's permission or set.
    if (member.find(':') != std::string::npos)
      resolve(catalogue, member, out, depth + 1);
    else
      resolve_in(catalogue, module, manifest, member, out, depth + 1);
  }
}

void resolve(const PermissionCatalogue& catalogue, std::string_view reference, std::vector<Resolved>& out, int depth) {
  // Identifiers hold no colon, module names at most one: the last colon splits.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) defect("a reference without a module: " + std::string(reference));
  // For "core:window:allow-hide" this looks up "core:window" and passes on "allow-hide".
  const auto module = catalogue.find(reference.substr(0, colon));
  if (module == catalogue.end()) defect("unknown module in " + std::string(reference));
  resolve_in(catalogue, module->first, module->second, reference.substr(colon + 1), out, depth);
}

std::vector<GlobPattern> label_patterns(const std::vector<std::string>& labels) {
  std::vector<GlobPattern> out;
  for (const std::string& label : labels) {
    auto pattern = GlobPattern::compile(label);
    if (!pattern) defect("window label does not compile: " + label);
    out.push_back(std::move(*pattern));
  }
  return out;
}

void append(std::vector<json>& to, const std::optional<std::vector<json>>& values) {
  if (values) to.insert(to.end(), values->begin(), values->end());
}

}  // namespace

ResolvedPolicy resolve_capabilities(const PermissionCatalogue& catalogue, const std::vector<Capability>& capabilities) {
  ResolvedPolicy out;
  // Keys count up in grant order, so the same capabilities get the same keys on each run.
  std::uint64_t next_key = 1;
  for (const Capability& capability : capabilities) {
    const std::vector<GlobPattern> windows = label_patterns(capability.windows);
    for (const Grant& grant : capability.grants) {
      std::vector<Resolved> permissions;
      resolve(catalogue, grant.reference, permissions, 0);

      // One entry serves the whole grant: each command it resolves to gets a copy with the same
      // windows and scope key.
      AllowedCommand entry{LocalContent{}, windows, {}, std::nullopt};
      if (!grant.scope_allow.empty()) {
        entry.scope_key = next_key++;
        out.command_scopes.emplace(*entry.scope_key, CommandScope{grant.scope_allow, {}});
      }
      for (const auto& [module, permission] : permissions) {
        const std::string prefix = "plugin:" + std::string(called_name(module)) + "|";
        if (permission->commands_allowed.empty() && permission->commands_denied.empty()) {
          // Values that name no command reach every command of the module.
          CommandScope& global = out.global_scopes[std::string(called_name(module))];
          append(global.allow, permission->scope_allow);
          append(global.deny, permission->scope_deny);
          continue;
        }
        // The lines below file commands only, so scope values here would be lost without notice.
        if (permission->scope_allow || permission->scope_deny)
          defect("a permission with both commands and scope values: " + permission->identifier);
        // Entries add up: a command granted twice, such as open_url through opener:default and
        // opener:allow-open-url, has an entry from each grant.
        for (const std::string& command : permission->commands_allowed) out.allowed[prefix + command].push_back(entry);
        for (const std::string& command : permission->commands_denied) out.denied[prefix + command].push_back(entry);
      }
    }
  }
  return out;
}

}  // namespace quenzar::config
