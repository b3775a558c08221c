// The deep-link module's page side.
//   get_current -> [url]: the link of one of the program's schemes that the program was started
//                  with, replaced by each link a later launch hands over ("deep-link-received");
//                  null when there has been none
#include "platform/webview/modules/deep_link.hpp"

#include "platform/webview/state.hpp"

#include <mutex>

namespace quenzar::fw::modules {

namespace {

struct DeepLinks {
  std::vector<std::string> schemes;
  std::mutex mutex;
  bool launch_read = false;  // the launch arguments are known once run() has started
  std::optional<std::string> current;
};

bool of_our_schemes(const DeepLinks& links, std::string_view url) {
  for (const auto& scheme : links.schemes)
    if (url.starts_with(scheme + "://")) return true;
  return false;
}

void get_current(App& app, ModuleInvoke, Reply reply) {
  auto links = module_state<DeepLinks>(app, "deep-link");
  std::lock_guard lock(links->mutex);
  if (!links->launch_read) {
    links->launch_read = true;
    for (const auto& arg : app.launch_args()) {
      if (!of_our_schemes(*links, arg)) continue;
      if (!links->current) links->current = arg;  // a later hand-over may already have replaced it
      break;
    }
  }
  reply.resolve(links->current ? json::array({*links->current}) : json(nullptr));
}

constexpr Command kCommands[] = {{"get_current", get_current}};

}  // namespace

extern const Module kDeepLinkModule{"deep-link", kCommands};

void register_deep_link_state(App& app, std::vector<std::string> schemes) {
  auto links = std::make_shared<DeepLinks>();
  links->schemes = std::move(schemes);
  app.state().manage(links);
  // Only a later launch's hand-over sets the link: a page's "deep-link-received" is refused.
  app.reserve_events({"deep-link-received"});
  app.listen("deep-link-received", [links](const json& payload) {
    if (!payload.is_string() || !of_our_schemes(*links, payload.get_ref<const std::string&>())) return;
    std::lock_guard lock(links->mutex);
    links->current = payload.get<std::string>();
  });
}

}  // namespace quenzar::fw::modules
