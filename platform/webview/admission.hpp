#pragma once
// Admission of module commands ("plugin:<module>|<command>") against the command policy, decided
// before a call's arguments are decoded. Pure: no web view, no state; refusals are values.
// Threading: reads the policy only; call from any thread.
#include "platform/webview/command_policy.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::fw {

inline constexpr std::string_view kModuleCommandPrefix = "plugin:";
// A page's event emission goes through the same policy as this command.
inline constexpr std::string_view kEmitCommand = "plugin:event|emit";
// What a page that emits one of the program's own events is answered.
std::string reserved_event_refusal(std::string_view event);

// Who is calling. The labels come from the web view that made the request, never from the
// call itself.
struct CallSource {
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_url;  // absent: the program's own content
};

// The scope values an admitted call receives: the scope of every kept entry that has a key, in
// entry order, and the global scope of the command's module. They point into the policy.
struct ScopeValues {
  std::vector<const CommandScope*> command;
  const CommandScope* global = nullptr;
};

struct Admission {
  bool admitted = false;
  ScopeValues scopes;
};

bool is_module_command(std::string_view name);
// "plugin:fs|read_file" -> "fs"; empty for a name of another form.
std::string_view module_of(std::string_view command);

// Denied table first (by content only), then the allowed table by exact key; an entry is kept
// when its content matches and the web-view label or the window label matches its patterns.
Admission admit_module_call(const CommandPolicy& policy, std::string_view command, const CallSource& source);

// The text a refused call fails with.
std::string acl_refusal(std::string_view command);

// Window and web-view commands act on the calling window. A "label" argument naming another
// window passes only when the policy's window targets let the caller act on that window and the
// window is itself admitted to the command (an overlay may not hide "main"). Other modules'
// commands target the caller.
struct WindowTarget {
  std::optional<std::string> label;  // absent: refused, `error` says why
  nlohmann::json error;
};
WindowTarget window_target(const CommandPolicy& policy, std::string_view command, const CallSource& source,
                           const nlohmann::json& args);

}  // namespace quenzar::fw
