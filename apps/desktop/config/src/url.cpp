// A strict parser for the absolute URLs of the built-in configuration: scheme, host, port and path.
#include "apps/desktop/config/url.hpp"
#include "platform/base/text.hpp"

#include <cctype>
#include <charconv>

namespace quenzar::config {

// Splits an absolute URL into scheme, host, port and path, and returns nothing if a part is
// malformed. It cuts at "://" first, then at the first slash, question mark or hash, and then
// takes the port off the end of the authority. The scheme is lowercased, while text and host keep
// their case.
std::optional<Url> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url url;
  url.text = std::string(text);
  const std::string_view scheme = text.substr(0, sep);
  if (!base::ascii_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!base::ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += base::ascii_lower(c);
  }
  std::string_view rest = text.substr(sep + 3);
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    const std::string_view after = rest.substr(path_start);
    url.path = std::string(after.substr(0, after.find_first_of("?#")));
  }
  if (url.path.empty()) url.path.push_back('/');
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint16_t p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // An empty port, trailing characters or a number above 65535, such as 99999, fails.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    url.port = p;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // This also turns away spaces and user names, since '@' is not in the list.
  for (char c : authority) {
    if (!base::ascii_alnum(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
  }
  url.host = std::string(authority);
  return url;
}

}  // namespace quenzar::config
