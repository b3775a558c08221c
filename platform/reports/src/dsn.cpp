// Parses a report address strictly (key, host, port, prefix, project id) and gives its envelope
// endpoint and auth header.
#include "platform/reports/dsn.hpp"

#include <charconv>

namespace quenzar::reports {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool key_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool host_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
bool path_char(char c) { return key_char(c) || c == '.' || c == '~'; }

// What every refusal of the scheme or the key says the address must be.
constexpr const char* kForm = "the DSN must be an HTTPS URL whose user part is a public key of 32 hexadecimal digits";

}  // namespace

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + prefix + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_name) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
}

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return Error("no scheme");
  dsn.scheme = std::string(text.substr(0, colon));
  // Reports carry thread stacks: they never travel in the clear.
  if (dsn.scheme != "https") return Error("unsupported scheme \"" + dsn.scheme + "\": " + kForm);
  std::string_view rest = text.substr(colon + 3);

  auto at = rest.find('@');
  if (at == std::string_view::npos) return Error("no public key");
  std::string_view user = rest.substr(0, at);
  // A legacy "key:secret" user part still names the key first; the secret is never sent. Like every
  // other part it is held to a narrow set: the build writes the address into a string literal.
  if (const auto colon = user.find(':'); colon != std::string_view::npos) {
    if (!all_of(user.substr(colon + 1), path_char)) return Error("bad secret key");
    user = user.substr(0, colon);
  }
  if (user.size() != 32 || !all_of(user, hex_digit)) return Error(std::string("bad public key: ") + kForm);
  dsn.public_key = std::string(user);
  rest = rest.substr(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Error("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close < 3 || !all_of(authority.substr(1, close - 1), ipv6_char))
      return Error("bad host");
    dsn.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("bad host");
      port = after.substr(1);
      if (port.empty()) return Error("bad port");
    }
  } else {
    auto pc = authority.find(':');
    std::string_view host = authority.substr(0, pc);
    if (host.empty() || !all_of(host, host_char)) return Error("bad host");
    dsn.host = std::string(host);
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      if (port.empty()) return Error("bad port");
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return Error("bad port");
    dsn.port = std::string(port);
  }

  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  std::string_view prefix = path.substr(0, last);
  if (project.empty() || !all_of(project, key_char)) return Error("bad project id");
  for (char c : prefix)
    if (c != '/' && !path_char(c)) return Error("bad path");
  // An empty step anywhere, the one right before the project id included ("host//1").
  if (prefix.find("//") != std::string_view::npos || prefix.find("/.") != std::string_view::npos ||
      prefix.ends_with('/'))
    return Error("bad path");
  dsn.project_id = std::string(project);
  dsn.prefix = std::string(prefix);
  return dsn;
}

}  // namespace quenzar::reports
