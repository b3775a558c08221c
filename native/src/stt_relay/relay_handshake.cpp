// The opening handshake's random key and expected accept value, and the checks of the server's 101
// answer (status, Upgrade, Connection, accept key).
#include "stt_relay/relay_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>

namespace quenzar::relay {

namespace {

// Fixed by the WebSocket protocol (RFC 6455). Servers append the same text to the key, so any
// change here makes every accept check fail.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for every three bytes begun: 16 bytes give 24, 20 give 28. The NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator, and n does not count it.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a comma-separated header value lists `token` (any case, blanks around items ignored).
bool has_token(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first round compares "keep-alive", the second trims " Upgrade"
  // and matches. An empty list yields false.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The caller keeps the returned text, as the answer is later checked against it.
std::string make_handshake_key() {
  unsigned char key[16];
  RAND_bytes(key, sizeof key);
  return base64(key, sizeof key);
}

std::string expected_accept(std::string_view key) {
  // The digest covers the Base64 text as sent, not the 16 bytes behind it.
  std::string joined = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, size);
}

addon::Checked check_upgrade_response(std::string_view upgrade, std::string_view connection, std::string_view accept,
                                      bool unasked, std::string_view key) {
  // The first failed check supplies the description. An absent header arrives as an empty view and
  // fails its own check.
  if (!iequals(upgrade, "websocket")) return std::string("upgrade response without `Upgrade: websocket`");
  if (!has_token(connection, "upgrade")) return std::string("upgrade response without `Connection: upgrade`");
  // Compared exactly, unlike the two above, because case matters in Base64.
  if (accept != expected_accept(key)) return std::string("upgrade response with a wrong Sec-WebSocket-Accept");
  if (unasked) return std::string("upgrade response names an extension or subprotocol that was not offered");
  return addon::Unit{};
}

UpgradeAnswer read_upgrade_answer(std::string_view received, std::string_view key) {
  namespace http = boost::beast::http;
  // A new parser over everything received: the answer is small, and nothing of a parse must live on
  // between reads.
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxUpgradeAnswer);
  boost::system::error_code ec;
  // The parser stops behind the blank line that ends the header, so this count leaves out frames
  // that came in the same read.
  const std::size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  // Running out of input is no fault here; is_header_done() below tells whether to read on.
  if (ec == http::error::need_more) ec = {};
  if (ec) return AnswerBroken{"bad upgrade response: " + ec.message()};
  if (!parser.is_header_done()) {
    if (received.size() > kMaxUpgradeAnswer) return AnswerBroken{"upgrade response too large"};
    return AnswerIncomplete{};
  }
  const auto& answer = parser.get();
  // Even a 200 is a refusal. The headers are not checked then and no body is awaited.
  if (answer.result_int() != 101) return AnswerRefused{answer.result_int()};
  // These hold one value each: given twice, the checks below would see only the first.
  for (const auto f : {http::field::upgrade, http::field::sec_websocket_accept}) {
    if (answer.count(f) > 1)
      return AnswerBroken{"upgrade response gives " + std::string(http::to_string(f)) + " more than once"};
  }
  // The views point into the parser and are used only while it lives. An absent field gives an
  // empty view.
  auto field = [&](http::field f) {
    auto value = answer[f];
    return std::string_view(value.data(), value.size());
  };
  const bool unasked = answer.find(http::field::sec_websocket_extensions) != answer.end() ||
                       answer.find(http::field::sec_websocket_protocol) != answer.end();
  auto checked = check_upgrade_response(field(http::field::upgrade), field(http::field::connection),
                                        field(http::field::sec_websocket_accept), unasked, key);
  if (!checked) return AnswerBroken{std::move(checked).error()};
  // With 129 bytes of answer and 10 more behind it, this is 129, and take_answer() hands the last
  // 10 to the frame reader.
  return AnswerAccepted{used};
}

}  // namespace quenzar::relay
