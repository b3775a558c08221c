#pragma once
// URLs of the built-in configuration, parsed when the record is built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::config {

struct Url {
  std::string text;  // as written, trailing "/" kept
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has an authority and no path
};

// Absolute "scheme://host[:port][/path]" URLs only.
std::optional<Url> parse_url(std::string_view text);

}  // namespace quenzar::config
