#pragma once
// The registry of module-command handlers, and what the framework decides about an admitted
// call once its arguments are decoded: the target window, confined file names, the handler.
// Pure: refusals are values. Threading: fill the registry before run(); read it from any thread.
#include "platform/webview/app.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quenzar::fw {

class ModuleRegistry {
 public:
  void add(std::string command, ModuleCommandHandler handler);  // replaces an earlier one
  const ModuleCommandHandler* find(std::string_view command) const;

 private:
  std::map<std::string, ModuleCommandHandler, std::less<>> handlers_;
};

// Which arguments name files, and where each may lie. Every such argument is confined before the
// handler runs and reaches it only as a ConfinedFile: its text is taken out of the arguments, so a
// handler cannot use a path that nobody checked.
enum class FileArgument {
  StoreName,     // one plain name inside the stores folder
  ResourcePath,  // inside the resource folder
  InScope,       // where the call's scope values allow; relative to options.baseDir when given
};
struct FileArgumentRule {
  std::string_view command;
  std::string_view pointer;  // JSON pointer into the arguments; only a string value is a file name
  FileArgument kind;
  bool list = false;         // a list of file names ("/paths"), each confined ("/paths/0", ...)
  std::string_view refusal;  // InScope: what a refused path is answered with, the path following
  bool base_dir = false;     // InScope: "options.baseDir" names a base folder for a relative path
};
std::span<const FileArgumentRule> file_argument_rules();

struct PreparedModuleCall {
  std::optional<ModuleInvoke> invoke;  // absent: answer with `error`
  const ModuleCommandHandler* handler = nullptr;
  json error;
};

// After admission: the window target is checked, file names are confined, then the handler is
// looked up; an admitted command nobody handles answers `not_available`. `identifier` names the
// application's own base folders ("AppConfig", ...). Looks paths up on the disk.
PreparedModuleCall prepare_module_call(const CommandPolicy& policy, const ModuleRegistry& registry, const Paths& paths,
                                       std::string_view identifier, std::string command, json args,
                                       const CallSource& source, ScopeValues scopes);

std::string not_available(std::string_view command);

}  // namespace quenzar::fw
