// The module-command registry, and after admission: the target window and the confinement of
// file-name arguments beneath their folders.
#include "platform/webview/module_commands.hpp"

#include "platform/webview/modules/base_dirs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

namespace {

constexpr std::string_view kForbidden = "forbidden path: ";
constexpr std::string_view kNotOpened = "Not allowed to open path ";

// The argument names follow the module commands' own argument shapes.
constexpr FileArgumentRule kFileArguments[] = {
    {"plugin:fs|exists", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:fs|mkdir", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:fs|read_dir", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:fs|read_file", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:fs|read_text_file", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:fs|read_text_file_lines", "/path", FileArgument::InScope, false, kForbidden, true},
    {"plugin:image|from_path", "/path", FileArgument::ResourcePath, false, {}, false},
    {"plugin:menu|new", "/options/icon", FileArgument::ResourcePath, false, {}, false},
    {"plugin:menu|set_icon", "/icon", FileArgument::ResourcePath, false, {}, false},
    {"plugin:opener|open_path", "/path", FileArgument::InScope, false, kNotOpened, false},
    {"plugin:opener|reveal_item_in_dir", "/path", FileArgument::InScope, false, kNotOpened, false},
    {"plugin:opener|reveal_item_in_dir", "/paths", FileArgument::InScope, true, kNotOpened, false},
    {"plugin:store|get_store", "/path", FileArgument::StoreName, false, {}, false},
    {"plugin:store|load", "/path", FileArgument::StoreName, false, {}, false},
    {"plugin:tray|new", "/options/icon", FileArgument::ResourcePath, false, {}, false},
    {"plugin:tray|set_icon", "/icon", FileArgument::ResourcePath, false, {}, false},
    {"plugin:tray|set_icon_with_as_template", "/icon", FileArgument::ResourcePath, false, {}, false},
};

// The key an argument error names: the last name of the pointer.
std::string_view key_of(std::string_view pointer) { return pointer.substr(pointer.rfind('/') + 1); }

// Result of confining one file name: either `file` is set, or `error` holds the reply to send
// back.
struct Confined {
  std::optional<ConfinedFile> file;  // absent: refused with `error`
  json error;
};

// What a call's file arguments need besides their own text.
struct Context {
  // A view and references into the locals of prepare_module_call, so a Context must not outlive
  // that call.
  std::string_view command;
  const Paths& paths;
  const ScopeValues& scopes;
  std::optional<std::string> base;  // options.baseDir, resolved
};

bool has_dot_names(std::string_view path) {
  const auto names = path_names(path);
  return std::any_of(names.begin(), names.end(), [](std::string_view n) { return n == "." || n == ".."; });
}

// Turns one file name into a path tied to its folder. Store names and resource paths have a fixed
// folder and consult no scopes; the other kind is checked against the command's scopes, after
// being joined to baseDir where the rule permits it. `pointer` records where in the arguments the
// name stood.
Confined confine(const FileArgumentRule& rule, const Context& context, std::string pointer, const std::string& text) {
  if (rule.kind != FileArgument::InScope) {
    PathCheck check = rule.kind == FileArgument::StoreName ? store_file(text, context.paths.app_data_dir)
                                                           : resource_file(text, context.paths.resource_dir);
    if (!check.path)
      return {std::nullopt,
              invalid_argument_error(context.command, key_of(rule.pointer), "is refused: " + check.reason)};
    return {ConfinedFile{std::move(pointer), text, std::move(*check.path)}, nullptr};
  }
  // The lambda captures `requested` by reference, so once a base folder is joined on, the refusal
  // names the joined path. With base "/d" and text "a.txt" the error reads "forbidden path:
  // /d/a.txt".
  std::string requested = text;
  const auto refused = [&] { return Confined{std::nullopt, json(std::string(rule.refusal) + requested)}; };
  if (rule.base_dir && context.base) {
    // An absolute path next to a baseDir is contradictory and gets an argument error, not a scope
    // refusal.
    if (text.starts_with('/'))
      return {std::nullopt,
              invalid_argument_error(context.command, key_of(rule.pointer), "must be relative to its base folder")};
    requested = *context.base + "/" + text;
    // ".." is refused here as in an absolute path: joining it away would read another file than
    // the one named when a folder on the way is a link.
    if (has_dot_names(text)) return refused();
  }
  // The scope check's own reason is dropped; the caller sees just the rule's refusal text and the
  // path it asked for.
  PathCheck check = path_in_scope(context.scopes, requested, current_base_dirs(context.paths));
  if (!check.path) return refused();
  return {ConfinedFile{std::move(pointer), std::move(requested), std::move(*check.path)}, nullptr};
}

// options.baseDir of a call whose file arguments may be relative to it; an error when malformed.
std::variant<std::optional<std::string>, json> base_dir_option(std::string_view command, const json& args,
                                                               const Paths& paths, std::string_view identifier) {
  // Missing or null options, and a missing or null baseDir, both mean that no base was given.
  // Other wrong types are errors, so a mistyped base is not silently ignored.
  const auto options = args.find("options");
  if (options == args.end() || options->is_null()) return std::optional<std::string>();
  if (!options->is_object()) return invalid_argument_error(command, "options", "must be an object");
  const auto base = options->find("baseDir");
  if (base == options->end() || base->is_null()) return std::optional<std::string>();
  if (!base->is_string()) return invalid_argument_error(command, "options.baseDir", "must be a string");
  try {
    return std::optional<std::string>(modules::base_directory(base->get<std::string>(), paths, identifier));
  } catch (const modules::Failure& f) {
    // The module's failure text becomes the error reply as it is, so the exception does not leave
    // prepare_module_call.
    return json(f.what());
  }
}

}  // namespace

void ModuleRegistry::add(std::string command, ModuleCommandHandler handler) {
  // Registering a command a second time replaces its earlier handler.
  handlers_.insert_or_assign(std::move(command), std::move(handler));
}

const ModuleCommandHandler* ModuleRegistry::find(std::string_view command) const {
  const auto it = handlers_.find(command);
  // The pointer refers into the registry's own map and is null for an unknown command.
  return it == handlers_.end() ? nullptr : &it->second;
}

std::span<const FileArgumentRule> file_argument_rules() { return kFileArguments; }

std::string not_available(std::string_view command) {
  return fmt::format("command {} is not available: no module of this program provides it", command);
}

// Works in a fixed order: target window, file arguments, then the handler. The first failure sets
// `error` and returns without filling `invoke`, so a refused path is reported even for a command
// that no module provides.
PreparedModuleCall prepare_module_call(const CommandPolicy& policy, const ModuleRegistry& registry, const Paths& paths,
                                       std::string_view identifier, std::string command, json args,
                                       const CallSource& source, ScopeValues scopes) {
  PreparedModuleCall out;
  WindowTarget target = window_target(policy, command, source, args);
  if (!target.label) {
    out.error = std::move(target.error);
    return out;
  }

  Context context{command, paths, scopes, std::nullopt};
  // options.baseDir is read at most once per call, and not before a rule that allows it matches
  // the command. A malformed baseDir therefore fails such a call even when the path argument
  // itself is missing.
  bool base_read = false;
  std::vector<ConfinedFile> files;
  std::vector<json::json_pointer> taken;  // the texts confined, taken out of the arguments
  for (const FileArgumentRule& rule : kFileArguments) {
    // The search goes on after a match because a command can have several rules:
    // reveal_item_in_dir has one for "/path" and one for "/paths", and a call may fill both.
    if (rule.command != command) continue;
    if (rule.base_dir && !base_read) {
      auto base = base_dir_option(command, args, paths, identifier);
      if (auto* error = std::get_if<json>(&base)) {
        out.error = std::move(*error);
        return out;
      }
      context.base = std::get<std::optional<std::string>>(std::move(base));
      base_read = true;
    }
    const json::json_pointer pointer{std::string(rule.pointer)};
    if (!args.contains(pointer)) continue;
    // `value` and the pointers in `names` refer into `args`, so nothing may be erased from the
    // arguments while this loop runs.
    const json& value = args.at(pointer);
    // Other kinds of value (an image rid, a missing or mistyped argument) are the handler's.
    std::vector<std::pair<std::string, const json*>> names;
    if (rule.list && value.is_array()) {
      // An empty list is refused here; otherwise it would yield no names and pass on to the
      // handler as if it were some other kind of value.
      if (value.empty()) {
        out.error = invalid_argument_error(command, key_of(rule.pointer), "must name at least one file");
        return out;
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          out.error = invalid_argument_error(command, key_of(rule.pointer), "must be a list of strings");
          return out;
        }
        // An element keeps its own pointer: the second entry of "/paths" is recorded as
        // "/paths/1", which lets the handler tell the files of a list apart.
        names.emplace_back(fmt::format("{}/{}", rule.pointer, i), &value[i]);
      }
    } else if (!rule.list && value.is_string()) {
      names.emplace_back(std::string(rule.pointer), &value);
    }
    // An argument that gave no names is not marked as taken, so it stays in the arguments.
    if (names.empty()) continue;
    for (auto& [at, name] : names) {
      Confined confined = confine(rule, context, std::move(at), name->get_ref<const std::string&>());
      if (!confined.file) {
        // One refused name fails the whole call; files confined before it are discarded.
        out.error = std::move(confined.error);
        return out;
      }
      files.push_back(std::move(*confined.file));
    }
    // The rule's pointer is recorded, not the element's, so a list is later removed as a whole.
    taken.push_back(pointer);
  }
  // The handler gets file names through `files` alone, not as raw text it could open unchecked.
  // For "/options/icon" the parent "/options" loses its key "icon" and keeps its other members.
  for (const auto& pointer : taken) args.at(pointer.parent_pointer()).erase(pointer.back());

  out.handler = registry.find(command);
  if (!out.handler) {
    out.error = not_available(command);
    return out;
  }
  // `context` views `command` and refers to `scopes`, so these moves must come after the last use
  // of it.
  out.invoke = ModuleInvoke{std::move(command),       std::move(args),   std::string(source.window_label),
                            std::move(*target.label), std::move(scopes), std::move(files)};
  return out;
}

}  // namespace quenzar::fw
