// The content-security policy every page gets: its directives in their fixed order, with the hosts
// of the deployment the interface talks to.
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/deployment.hpp"

#include <utility>

namespace quenzar::config {
namespace {

// Builds the policy text from an ordered table of directives and their sources. Two small helpers
// put the scheme in front of the deployment's host names, which are bare in the constants. The
// table is then flattened into one line, with directives separated by semicolons and sources by
// blanks.
std::string https(std::string_view host) { return "https://" + std::string(host); }
std::string wss(std::string_view host) { return "wss://" + std::string(host); }

}  // namespace

std::string content_security_policy() {
  using namespace deployment;
  // A vector of pairs keeps the directives in the order written, which a map would sort. Keywords
  // such as 'self' carry their own single quotes, because without them a browser would read the
  // word as a host name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", https(kPaymentScriptHost)}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://localhost:1420", "ws://localhost:1420", "ws://127.0.0.1:8769", "ws://127.0.0.1:8779",
        "http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*", https(kApiHost),
        https(kStagingApiHost), wss(kApiHost), wss(kStagingApiHost), https(kErrorReportHost), https(kPaymentApiHost),
        https(kPaymentCheckoutHost), https(kPaymentTelemetryHost), https(kPaymentNetworkTelemetryHost)}},
      {"img-src", {"'self'", "data:", "https://*." + std::string(kPaymentDomain), https(kContentHost)}},
      {"media-src", {"'self'", https(kContentHost)}},
      {"font-src", {"'self'", "data:"}},
      {"frame-src",
       {"'self'", "http://localhost:*", "http://127.0.0.1:*", https(kPaymentScriptHost), https(kPaymentHooksHost),
        https(kPaymentCheckoutHost)}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'none'"}},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const std::string& source : sources) policy += " " + source;
  }
  return policy;
}

}  // namespace quenzar::config
