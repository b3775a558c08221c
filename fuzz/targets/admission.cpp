// Admission of module commands under the program's own built-in policy, against the rule read
// independently: a call is admitted exactly when no denied entry's content matches and an allowed
// entry's content and one of its label patterns match; a refused call carries no scope; every
// scope handed out lies in the policy; and a window command may act on another window only when
// the caller may target that window and that window is itself admitted to the command.
#include "fuzz/check.hpp"

#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "platform/webview/admission.hpp"

#include <algorithm>

namespace {

using namespace quenzar;
using namespace quenzar::fw;
using json = nlohmann::json;

struct Fixture {
  std::shared_ptr<const CommandPolicy> policy =
      config::to_app_settings(config::build_app_context(config::embedded_web_assets())).policy;
  std::vector<std::string> names;  // every command either table names

  Fixture() {
    for (const auto* table : {&policy->allowed, &policy->denied})
      for (const auto& [name, entries] : *table) names.push_back(name);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool content_matches(const CommandContent& content, const CallSource& source) {
  if (const auto* remote = std::get_if<RemoteContent>(&content))
    return source.remote_url && remote->url.matches(*source.remote_url);
  return !source.remote_url;
}

bool any(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

bool expected_admission(const CommandPolicy& policy, const std::string& command, const CallSource& source) {
  if (const auto d = policy.denied.find(command); d != policy.denied.end())
    for (const auto& entry : d->second)
      if (content_matches(entry.content, source)) return false;
  const auto a = policy.allowed.find(command);
  if (a == policy.allowed.end()) return false;
  for (const auto& entry : a->second)
    if (content_matches(entry.content, source) &&
        (any(entry.webview_patterns, source.webview_label) || any(entry.window_patterns, source.window_label)))
      return true;
  return false;
}

bool scope_in_policy(const CommandPolicy& policy, const CommandScope* scope) {
  for (const auto& [key, s] : policy.command_scopes)
    if (&s == scope) return true;
  for (const auto& [module, s] : policy.global_scopes)
    if (&s == scope) return true;
  return false;
}

}  // namespace

QZ_FUZZ_SET_UP(fixture())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& fx = fixture();
  const CommandPolicy& policy = *fx.policy;
  // command ("#<n>": the n-th name of the tables), window label, web-view label, remote URL ("" none), arguments
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 5);
  std::string command(f[0]);
  if (command.starts_with('#') && !fx.names.empty()) {
    std::size_t n = 0;
    for (unsigned char c : command.substr(1)) n = n * 31 + c;
    command = fx.names[n % fx.names.size()];
  }
  const CallSource source{f[1], f[2], f[3].empty() ? std::nullopt : std::optional<std::string_view>(f[3])};

  const Admission admission = admit_module_call(policy, command, source);
  FUZZ_CHECK(admission.admitted == expected_admission(policy, command, source), "{} from {:?}/{:?}: admitted {}",
             command, std::string(f[1]), std::string(f[2]), admission.admitted);
  if (!admission.admitted)
    FUZZ_CHECK(admission.scopes.command.empty() && admission.scopes.global == nullptr, "a refused call got scopes");
  for (const CommandScope* scope : admission.scopes.command)
    FUZZ_CHECK(scope_in_policy(policy, scope), "a command scope outside the policy");
  if (admission.scopes.global)
    FUZZ_CHECK(scope_in_policy(policy, admission.scopes.global), "a global scope outside the policy");

  const json args = json::parse(f[4].begin(), f[4].end(), nullptr, false);
  if (!args.is_object()) return 0;
  const WindowTarget target = window_target(policy, command, source, args);
  const auto module = module_of(command);
  const auto label = args.find("label");
  if ((module != "window" && module != "webview") || label == args.end() || label->is_null()) {
    FUZZ_CHECK(target.label == std::string(source.window_label), "the call did not act on its own window");
  } else if (!label->is_string()) {
    FUZZ_CHECK(!target.label && !target.error.is_null(), "a label that is not text was taken");
  } else if (target.label) {
    const std::string wanted = label->get<std::string>();
    FUZZ_CHECK(*target.label == wanted, "acts on {:?} instead of {:?}", *target.label, wanted);
    const CallSource as_target{wanted, wanted, source.remote_url};
    FUZZ_CHECK(wanted == source.window_label || admit_module_call(policy, command, as_target).admitted,
               "{} may act on {:?}, which is not admitted to it", command, wanted);
    const auto targets = policy.window_targets.find(source.window_label);
    FUZZ_CHECK(
        wanted == source.window_label || (targets != policy.window_targets.end() && any(targets->second, wanted)),
        "{:?} may act on {:?}, which it may not target", std::string(source.window_label), wanted);
  } else {
    FUZZ_CHECK(target.error == acl_refusal(command), "refused with {}", target.error.dump());
  }
  return 0;
}
