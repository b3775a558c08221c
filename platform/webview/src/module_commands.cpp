#include "platform/webview/module_commands.hpp"

#include <fmt/format.h>

namespace quenzar::fw {

namespace {

// The argument names follow the module commands' own argument shapes.
constexpr FileArgumentRule kFileArguments[] = {
    {"plugin:image|from_path", "/path", FileArgument::ResourcePath},
    {"plugin:menu|new", "/options/icon", FileArgument::ResourcePath},
    {"plugin:menu|set_icon", "/icon", FileArgument::ResourcePath},
    {"plugin:store|get_store", "/path", FileArgument::StoreName},
    {"plugin:store|load", "/path", FileArgument::StoreName},
    {"plugin:tray|new", "/options/icon", FileArgument::ResourcePath},
    {"plugin:tray|set_icon", "/icon", FileArgument::ResourcePath},
    {"plugin:tray|set_icon_with_as_template", "/icon", FileArgument::ResourcePath},
};

}  // namespace

void ModuleRegistry::add(std::string command, ModuleCommandHandler handler) {
  handlers_.insert_or_assign(std::move(command), std::move(handler));
}

const ModuleCommandHandler* ModuleRegistry::find(std::string_view command) const {
  const auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::span<const FileArgumentRule> file_argument_rules() { return kFileArguments; }

std::string not_available(std::string_view command) {
  return fmt::format("command {} is not available: no module of this program provides it", command);
}

PreparedModuleCall prepare_module_call(const CommandPolicy& policy, const ModuleRegistry& registry, const Paths& paths,
                                       std::string command, json args, const CallSource& source, ScopeValues scopes) {
  PreparedModuleCall out;
  WindowTarget target = window_target(policy, command, source, args);
  if (!target.label) {
    out.error = std::move(target.error);
    return out;
  }

  std::vector<std::pair<std::string, ScopedPath>> files;
  for (const FileArgumentRule& rule : kFileArguments) {
    if (rule.command != command) continue;
    const json::json_pointer pointer{std::string(rule.pointer)};
    if (!args.contains(pointer) || !args.at(pointer).is_string()) continue;
    const auto& name = args.at(pointer).get_ref<const std::string&>();
    PathCheck check = rule.kind == FileArgument::StoreName ? store_file(name, paths.app_data_dir)
                                                           : resource_file(name, paths.resource_dir);
    if (!check.path) {
      out.error = invalid_argument_error(command, rule.pointer.substr(rule.pointer.rfind('/') + 1),
                                         "is refused: " + check.reason);
      return out;
    }
    files.emplace_back(std::string(rule.pointer), std::move(*check.path));
  }

  out.handler = registry.find(command);
  if (!out.handler) {
    out.error = not_available(command);
    return out;
  }
  out.invoke = ModuleInvoke{std::move(command),       std::move(args),   std::string(source.window_label),
                            std::move(*target.label), std::move(scopes), std::move(files)};
  return out;
}

}  // namespace quenzar::fw
