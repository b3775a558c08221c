// The addon relay's upgrade request from any URL, token and session id: it is refused with a reason
// before any network activity, or the request it writes has exactly its own lines (no value can end
// one or start another), carries the URL's target and authority, and parses back as HTTP would.
#include "fuzz/check.hpp"

#include "stt_relay/relay_request.hpp"

#include <algorithm>

#include <string>

namespace {

using namespace quenzar::relay;

std::vector<std::string_view> lines_of(std::string_view request) {
  std::vector<std::string_view> out;
  while (!request.empty()) {
    const auto end = request.find("\r\n");
    if (end == std::string_view::npos) {
      out.push_back(request);  // an unterminated tail: always a failure below
      break;
    }
    out.push_back(request.substr(0, end));
    request.remove_prefix(end + 2);
  }
  return out;
}

bool clean(std::string_view line) {
  for (unsigned char c : line)
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // flags ('1': a session id), URL, token, session id
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 4);
  const std::optional<std::string> session =
      !f[0].empty() && f[0][0] == '1' ? std::optional<std::string>(f[3]) : std::nullopt;
  const auto built = build_relay_request(f[1], f[2], session);
  if (const auto* rejected = std::get_if<RequestRejected>(&built)) {
    FUZZ_CHECK(rejected->message.starts_with("invalid STT relay URL: ") ||
                   rejected->message == "invalid bearer token: failed to parse header value",
               "rejected with {:?}", rejected->message);
    return 0;
  }
  const auto& request = std::get<RelayRequest>(built);
  FUZZ_CHECK(!request.url.host.empty(), "accepted an empty host");
  FUZZ_CHECK(request.url.target.starts_with('/'), "target {:?}", request.url.target);
  std::string bytes;
  if (!write_upgrade_request(request, "dGhlIHNhbXBsZSBub25jZQ==", bytes)) {
    bool unwritable = false;
    for (const auto& [name, value] : request.extra_headers) unwritable = unwritable || !header_value_writable(value);
    FUZZ_CHECK(unwritable, "a writable request was not written");
    return 0;
  }
  FUZZ_CHECK(bytes.ends_with("\r\n\r\n"), "the request does not end with an empty line");
  const auto lines = lines_of(bytes);
  const std::size_t expected = 6 + request.extra_headers.size() + 1;  // request line, 5 fixed headers, extras, empty
  FUZZ_CHECK(lines.size() == expected, "{} lines where {} were written", lines.size(), expected);
  for (const auto line : lines) FUZZ_CHECK(clean(line), "line {:?} holds a control byte", std::string(line));
  FUZZ_CHECK(
      lines[0] == "GET " + request.url.target + " HTTP/1.1" && std::count(lines[0].begin(), lines[0].end(), ' ') == 2,
      "request line {:?}", std::string(lines[0]));
  FUZZ_CHECK(lines[1] == "Host: " + request.url.host_header, "host line {:?}", std::string(lines[1]));
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    FUZZ_CHECK(lines[i].find(": ") != std::string_view::npos, "header line {:?}", std::string(lines[i]));
  return 0;
}
