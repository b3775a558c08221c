// Admits a module command against the policy: a matching denial first, then the grants by window,
// web view and content with the scopes they carry; and the refusal of a page's reserved event.
#include "platform/webview/admission.hpp"

#include "platform/webview/app.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

namespace {

// A local entry matches only a call without a remote URL, a remote entry only a call whose URL its
// pattern matches, so a grant for one kind of content never covers the other.
bool content_matches(const CommandContent& content, const CallSource& source) {
  if (std::holds_alternative<LocalContent>(content)) return !source.remote_url.has_value();
  return source.remote_url && std::get<RemoteContent>(content).url.matches(*source.remote_url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

bool is_module_command(std::string_view name) { return name.starts_with(kModuleCommandPrefix); }

// The text between the prefix and the first "|", empty when either is missing. The view points
// into `command` and must not outlive it.
std::string_view module_of(std::string_view command) {
  if (!is_module_command(command)) return {};
  command.remove_prefix(kModuleCommandPrefix.size());
  const auto bar = command.find('|');
  return bar == std::string_view::npos ? std::string_view{} : command.substr(0, bar);
}

// Denials are compared by content alone, so a matching one refuses the call from every window. The
// answer points into the policy's scope tables, which must stay in place while it is used.
Admission admit_module_call(const CommandPolicy& policy, std::string_view command, const CallSource& source) {
  Admission out;
  if (const auto denied = policy.denied.find(command); denied != policy.denied.end()) {
    for (const AllowedCommand& entry : denied->second)
      if (content_matches(entry.content, source)) return out;
  }
  const auto allowed = policy.allowed.find(command);
  if (allowed == policy.allowed.end()) return out;
  for (const AllowedCommand& entry : allowed->second) {
    if (!content_matches(entry.content, source)) continue;
    // One matching label is enough: a grant for the window also covers a web view whose own label
    // matches nothing.
    if (!any_matches(entry.webview_patterns, source.webview_label) &&
        !any_matches(entry.window_patterns, source.window_label))
      continue;
    // The loop goes on after the first match, since each further matching grant adds its scope
    // values.
    out.admitted = true;
    if (!entry.scope_key) continue;
    // A key the scope table lacks gives no values, which reaches nothing.
    if (const auto scope = policy.command_scopes.find(*entry.scope_key); scope != policy.command_scopes.end())
      out.scopes.command.push_back(&scope->second);
  }
  if (!out.admitted) {
    out.scopes.command.clear();
    return out;
  }
  if (const auto global = policy.global_scopes.find(module_of(command)); global != policy.global_scopes.end())
    out.scopes.global = &global->second;
  return out;
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string reserved_event_refusal(std::string_view event) {
  return fmt::format("event {} is sent only by the program, never by a page", event);
}

// Gives either the label to act on or an error. If "main" names "player", the targets of "main"
// must match "player", and the command must also be admitted as if "player" had sent it.
WindowTarget window_target(const CommandPolicy& policy, std::string_view command, const CallSource& source,
                           const nlohmann::json& args) {
  const std::string_view module = module_of(command);
  const auto caller = std::string(source.window_label);
  if (module != "window" && module != "webview") return {caller, nullptr};
  const auto it = args.find("label");
  if (it == args.end() || it->is_null()) return {caller, nullptr};
  if (!it->is_string()) return {std::nullopt, invalid_argument_error(command, "label", "must be a string")};
  const auto& target = it->get_ref<const std::string&>();
  // A window naming itself needs no target entry; whether it may use the command at all is not
  // checked here.
  if (target == source.window_label) return {caller, nullptr};
  const auto targets = policy.window_targets.find(source.window_label);
  if (targets == policy.window_targets.end() || !any_matches(targets->second, target))
    return {std::nullopt, acl_refusal(command)};
  // The URL stays the caller's, so a remote page cannot borrow grants the target holds for local
  // content.
  const CallSource as_target{target, target, source.remote_url};
  if (!admit_module_call(policy, command, as_target).admitted) return {std::nullopt, acl_refusal(command)};
  return {target, nullptr};
}

}  // namespace quenzar::fw
