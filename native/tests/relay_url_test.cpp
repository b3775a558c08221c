// The relay's URL reading and header checks: the parts of the upgrade request that decide what is
// connected to and what may be written, before any network activity.
#include <gtest/gtest.h>

#include "stt_relay/relay_handshake.hpp"
#include "stt_relay/relay_request.hpp"

namespace quenzar::relay {
namespace {

// Feeds literal URLs, header values and server answers to the relay's parsing and handshake
// functions and compares the results, with no socket opened. The cases follow the order of a
// connection. A URL is taken apart, build_relay_request joins it with a token and an optional
// session, write_upgrade_request turns that into bytes, and read_upgrade_answer judges the reply
// against the key that was sent. The outcomes are variants, so a test checks which alternative is
// held before it reads one. The tests share no state and can run in any order.
struct UrlCase {
  const char* url;
  const char* host;  // nullptr: the URL is refused
  bool ip_literal;
  int port;  // -1: none given
  const char* host_header;
  const char* target;
};

// A row with a host must match in all five parts, and a row without one must be refused with a
// non-empty description. Several rows differ from an accepted one by a single detail: port 8443
// parses while 65536, one past the 16-bit range, does not, and "%20" passes in a target while
// "%zz" and "%4" fail.
TEST(RelayUrl, TakesApartOrRefuses) {
  const UrlCase cases[] = {
      {"ws://relay.example.com/v1?x=1&y=%20", "relay.example.com", false, -1, "relay.example.com", "/v1?x=1&y=%20"},
      {"wss://relay.example.com:8443", "relay.example.com", false, 8443, "relay.example.com:8443", "/"},
      {"ws://h?only=query", "h", false, -1, "h", "/?only=query"},
      {"ws://user:secret@h:81/p", "h", false, 81, "h:81", "/p"},
      {"ws://[::1]:9000/x", "::1", true, 9000, "[::1]:9000", "/x"},
      {"ws://[2001:db8::1]", "2001:db8::1", true, -1, "[2001:db8::1]", "/"},
      {"ws://127.0.0.1:80/", "127.0.0.1", true, 80, "127.0.0.1:80", "/"},
      {"ws://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", true, -1, "[::ffff:127.0.0.1]", "/"},
      // Numeric spellings other than the dotted quad are names, checked against the certificate as names.
      {"ws://127.1/", "127.1", false, -1, "127.1", "/"},
      {"ws://2130706433:9/", "2130706433", false, 9, "2130706433:9", "/"},
      {"ws://0x7f.0.0.1/", "0x7f.0.0.1", false, -1, "0x7f.0.0.1", "/"},
      {"ws://127.000.000.001/", "127.000.000.001", false, -1, "127.000.000.001", "/"},
      {"ws://256.1.1.1/", "256.1.1.1", false, -1, "256.1.1.1", "/"},
      {"ws://h:/", "h", false, -1, "h:", "/"},
      {"http://h/", "h", false, -1, "h", "/"},  // any scheme parses; connecting refuses it
      {"ws://a b/", nullptr, false, 0, nullptr, nullptr},
      {"ws:///path", nullptr, false, 0, nullptr, nullptr},
      {"ws://user@/", nullptr, false, 0, nullptr, nullptr},
      {"ws://h:65536/", nullptr, false, 0, nullptr, nullptr},
      {"ws://h:8x/", nullptr, false, 0, nullptr, nullptr},
      {"ws://h/a b", nullptr, false, 0, nullptr, nullptr},
      {"ws://h/%zz", nullptr, false, 0, nullptr, nullptr},
      {"ws://h/%4", nullptr, false, 0, nullptr, nullptr},
      {"ws://h/#frag", nullptr, false, 0, nullptr, nullptr},
      {"ws://[::1/", nullptr, false, 0, nullptr, nullptr},
      {"ws://[nothex]/", nullptr, false, 0, nullptr, nullptr},
      {"ws://[1::2::3]/", nullptr, false, 0, nullptr, nullptr},
      {"ws://[127.0.0.1]/", nullptr, false, 0, nullptr, nullptr},
      {"relay.example.com/v1", nullptr, false, 0, nullptr, nullptr},
      {"ws:relay", nullptr, false, 0, nullptr, nullptr},
      {"1ws://h/", nullptr, false, 0, nullptr, nullptr},
      {"", nullptr, false, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_relay_url(c.url);
    // The remaining columns of a refused row are null or zero fillers, so the loop has to move on
    // before they are compared.
    if (!c.host) {
      ASSERT_TRUE(std::holds_alternative<UrlError>(parsed));
      EXPECT_FALSE(std::get<UrlError>(parsed).description.empty());
      continue;
    }
    // This has to stop the test, because std::get on the wrong alternative throws. The streamed
    // description is evaluated only when the assertion fails, which is when the variant holds the
    // UrlError.
    ASSERT_TRUE(std::holds_alternative<RelayUrl>(parsed)) << std::get<UrlError>(parsed).description;
    const auto& url = std::get<RelayUrl>(parsed);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.host_is_ip_literal, c.ip_literal);
    EXPECT_EQ(url.port ? int(*url.port) : -1, c.port);
    EXPECT_EQ(url.host_header, c.host_header);
    EXPECT_EQ(url.target, c.target);
  }
}

TEST(RelayRequest, HeaderBytes) {
  // Control characters fail at once; bytes of 0x80 and more pass the first test but cannot be written.
  struct Case {
    // A std::string with an explicit length is needed for the row with a zero byte. As a plain C
    // string it would end after "a" and count as acceptable.
    std::string value;
    bool acceptable;
    bool writable;
  } cases[] = {
      {"plain token", true, true},
      {"\ttab", true, true},
      {"", true, true},
      {"a\nb", false, false},
      {"a\rb", false, false},
      {"a\x7f", false, false},
      {"caf\xc3\xa9", true, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(header_value_acceptable(c.value), c.acceptable);
    EXPECT_EQ(header_value_writable(c.value), c.writable);
  }
}

TEST(RelayRequest, RefusalsAndTheSessionHeader) {
  // Reduces either outcome to text, so a request that is built against expectation shows up as
  // "built" in the failure message instead of as an exception from std::get.
  auto rejected = [](std::variant<RelayRequest, RequestRejected> r) {
    return std::holds_alternative<RequestRejected>(r) ? std::get<RequestRejected>(r).message : std::string("built");
  };
  EXPECT_EQ(rejected(build_relay_request("ws://a b/", "t", std::nullopt)),
            "invalid STT relay URL: invalid character 0x20 in host");
  // The URL is looked at first.
  EXPECT_EQ(rejected(build_relay_request("ws:///x", "a\nb", std::nullopt)), "invalid STT relay URL: empty host");
  // The same token as above, now behind a valid URL, so the token check is reached.
  EXPECT_EQ(rejected(build_relay_request("ws://h/", "a\nb", std::nullopt)),
            "invalid bearer token: failed to parse header value");

  auto headers = [](std::optional<std::string> session) {
    // std::get throws if the request was refused, so each use also proves that it was built. The
    // spaces around the token show that it is not trimmed: "Bearer " followed by " t " gives two
    // spaces in a row.
    auto built = std::get<RelayRequest>(build_relay_request("ws://h/", " t ", session));
    return built.extra_headers;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers(std::nullopt), (Headers{{"Authorization", "Bearer  t "}}));
  // An empty session is still a session and gets its header; only an absent one leaves the header
  // out.
  EXPECT_EQ(headers(""), (Headers{{"Authorization", "Bearer  t "}, {"X-Quenzar-Session", ""}}));
  // A session that cannot be a header value is dropped and the request is still built, whereas a
  // bad token refuses the whole request. Written as it stands, the CR LF would end the line and
  // begin another header.
  EXPECT_EQ(headers("s\r\nX-Evil: 1"), (Headers{{"Authorization", "Bearer  t "}}));

  auto request = std::get<RelayRequest>(build_relay_request("ws://u@h:81/p?q", "tok", "sid"));
  std::string bytes;
  ASSERT_TRUE(write_upgrade_request(request, "KEY==", bytes).ok());
  // Compared byte for byte: the fixed headers come first, then the extra headers in their stored
  // order, then the blank line that ends the request. The user part "u@" appears nowhere.
  EXPECT_EQ(bytes,
            "GET /p?q HTTP/1.1\r\nHost: h:81\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: KEY==\r\nAuthorization: Bearer tok\r\n"
            "X-Quenzar-Session: sid\r\n\r\n");
  // 0xC3 and 0xA9 pass the check made while building, so the refusal comes only when the request
  // is written.
  auto high = std::get<RelayRequest>(build_relay_request("ws://h/", "caf\xc3\xa9", std::nullopt));
  std::string unwritten;
  const auto refused = write_upgrade_request(high, "KEY==", unwritten);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "a header value holds bytes that cannot be written");
  // The refused header comes after several good lines, yet none of them reach the output, so a
  // caller never holds half a request.
  EXPECT_EQ(unwritten, "");
}

TEST(RelayRequest, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(403), "Forbidden");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(http_reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace quenzar::relay

namespace quenzar::relay {
namespace {

TEST(RelayHandshake, AcceptsOnlyACompleteUpgrade) {
  // The worked example of RFC 6455, section 1.3.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The Base64 form of the SHA-1 hash over the key followed by the protocol's fixed GUID.
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  EXPECT_EQ(expected_accept(key), accept);
  EXPECT_TRUE(check_upgrade_response("websocket", "Upgrade", accept, false, key).ok());
  // The protocol name and the Connection token are compared without regard to case, and Connection
  // is read as a comma-separated list. The token must match whole, which is why "upgraded" fails
  // below.
  EXPECT_TRUE(check_upgrade_response("WebSocket", "keep-alive, upgrade", accept, false, key).ok());
  EXPECT_FALSE(check_upgrade_response("h2c", "Upgrade", accept, false, key).ok());
  EXPECT_FALSE(check_upgrade_response("websocket", "keep-alive", accept, false, key).ok());
  EXPECT_FALSE(check_upgrade_response("websocket", "upgraded", accept, false, key).ok());
  EXPECT_FALSE(check_upgrade_response("websocket", "Upgrade", "", false, key).ok());
  // Same values as the first accepted call; the fourth argument alone turns the answer into a
  // refusal.
  EXPECT_FALSE(check_upgrade_response("websocket", "Upgrade", accept, true, key).ok());
  auto fresh = make_handshake_key();
  // Base64 writes 16 bytes as six groups of four characters, hence 24.
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_NE(fresh, make_handshake_key());
}

TEST(RelayHandshake, ReadsTheAnswerFromWhatArrivedSoFar) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // One final text frame with a one-byte payload, "1". The literal is split because "\x011" would
  // be read as a single hex escape.
  const std::string frames =
      "\x81\x01"
      "1";
  // Every part of the answer short of its end asks for more; the end gives its size, with the frames
  // behind it left alone.
  for (std::size_t n = 0; n < head.size(); ++n)
    ASSERT_TRUE(std::holds_alternative<AnswerIncomplete>(read_upgrade_answer(head.substr(0, n), key))) << n;
  auto whole = read_upgrade_answer(head + frames, key);
  ASSERT_TRUE(std::holds_alternative<AnswerAccepted>(whole));
  EXPECT_EQ(std::get<AnswerAccepted>(whole).size, head.size());

  // A complete answer with a status other than 101 is a refusal that carries its status, not a
  // broken answer, so the missing upgrade headers are not reported.
  auto refused = read_upgrade_answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", key);
  ASSERT_TRUE(std::holds_alternative<AnswerRefused>(refused));
  EXPECT_EQ(std::get<AnswerRefused>(refused).status, 401u);

  struct Broken {
    const char* name;
    std::string received;
    const char* problem;
  } broken[] = {
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       "upgrade response with a wrong Sec-WebSocket-Accept"},
      // A field that holds one value, given twice: only the first would be looked at.
      {"accept twice",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
       "upgrade response gives Sec-WebSocket-Accept more than once"},
      {"upgrade twice",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "upgrade response gives Upgrade more than once"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "bad upgrade response: "},
      {"no end in sight", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(kMaxUpgradeAnswer, 'x'), ""},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    auto answer = read_upgrade_answer(c.received, key);
    // The row without a blank line is longer than kMaxUpgradeAnswer, so it must count as broken.
    // Were it merely incomplete, a caller would go on reading for as long as the server kept
    // sending.
    ASSERT_TRUE(std::holds_alternative<AnswerBroken>(answer)) << answer.index();
    // rfind from position 0 can match only at the start, so the problem column is a prefix. It
    // leaves the wording after "bad upgrade response: " open, and an empty prefix accepts any
    // text.
    EXPECT_EQ(std::get<AnswerBroken>(answer).problem.rfind(c.problem, 0), 0u) << std::get<AnswerBroken>(answer).problem;
  }
}

}  // namespace
}  // namespace quenzar::relay
