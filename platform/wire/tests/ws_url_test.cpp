// One URL check for both relay clients: the grammar-strict form the addon uses, the lenient form
// the program uses, and the host kinds that decide how a certificate is checked.
#include "platform/wire/ws_url.hpp"

#include <gtest/gtest.h>

using namespace quenzar::wire;

TEST(WsUrl, FaultsByRuleSet) {
  const UrlRules strict{}, lenient{.allow_fragment = true, .check_characters = false};
  struct Case {
    const char* url;
    std::optional<UrlFault> strict_fault, lenient_fault;  // nothing: parses
  } cases[] = {
      {"wss://relay.example:8443/a?b=1", {}, {}},
      {"ws://h/a#frag", UrlFault::Fragment, {}},
      {"ws://h/a|b", UrlFault::BadCharacter, {}},
      {"ws://h/%zz", UrlFault::BadCharacter, {}},
      {"ws://h/a b", UrlFault::BadCharacter, UrlFault::BadByte},
      {"ws://h/\r\nHost: x", UrlFault::BadCharacter, UrlFault::BadByte},
      {"/ws", UrlFault::NoScheme, UrlFault::NoScheme},
      {"1ws://h/", UrlFault::BadScheme, UrlFault::BadScheme},
      {"ws:h/", UrlFault::NoAuthority, UrlFault::NoAuthority},
      {"ws:///p", UrlFault::EmptyHost, UrlFault::EmptyHost},
      {"ws://[::1/", UrlFault::UnterminatedIpv6, UrlFault::UnterminatedIpv6},
      {"ws://[::1]x/", UrlFault::AfterIpv6, UrlFault::AfterIpv6},
      {"ws://[zz]/", UrlFault::BadIpv6, UrlFault::BadIpv6},
      {"ws://h:65536/", UrlFault::BadPort, UrlFault::BadPort},
      {"ws://h:8x/", UrlFault::BadPort, UrlFault::BadPort},
  };
  for (const auto& c : cases) {
    for (auto [rules, want] : {std::pair{strict, c.strict_fault}, std::pair{lenient, c.lenient_fault}}) {
      auto r = parse_ws_url(c.url, rules);
      if (want) {
        // ASSERT rather than EXPECT: std::get on the other alternative would throw, so the test
        // stops at this URL.
        ASSERT_TRUE(std::holds_alternative<UrlError>(r)) << c.url;
        EXPECT_EQ(std::get<UrlError>(r).fault, *want) << c.url;
      } else {
        // The streamed std::get runs only when the expectation fails, which is when `r` does hold
        // a UrlError.
        EXPECT_TRUE(std::holds_alternative<WsUrl>(r)) << c.url << ": " << std::get<UrlError>(r).description;
      }
    }
  }
}

// Pins how the pieces of an accepted URL are derived: user information stays out of `host` and
// `host_header`, and a query straight after the authority gets "/" put before it.
TEST(WsUrl, PartsAndHostKinds) {
  struct Case {
    const char* url;
    const char* host;
    HostKind kind;
    std::optional<std::uint16_t> port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"wss://user:pw@relay.example:8443?x=1", "relay.example", HostKind::Name, 8443, "relay.example:8443", "/?x=1"},
      {"ws://127.0.0.1/p", "127.0.0.1", HostKind::Ipv4, {}, "127.0.0.1", "/p"},
      {"ws://[::1]:9/p", "::1", HostKind::Ipv6, 9, "[::1]:9", "/p"},
      // Other numeric spellings are names: the certificate is checked against them as names.
      {"ws://127.1/", "127.1", HostKind::Name, {}, "127.1", "/"},
      {"ws://2130706433/", "2130706433", HostKind::Name, {}, "2130706433", "/"},
  };
  for (const auto& c : cases) {
    // No rules are passed, so these rows go through the default, strict form.
    auto r = parse_ws_url(c.url);
    ASSERT_TRUE(std::holds_alternative<WsUrl>(r)) << c.url;
    const auto& u = std::get<WsUrl>(r);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.host_kind, c.kind) << c.url;
    // An absent port stays empty; the parser fills in no default for the scheme.
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.host_header, c.host_header) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

TEST(HeaderBytes, AcceptableAndWritable) {
  // A std::string, not a C string, so that the row with an embedded NUL keeps all three of its
  // bytes.
  struct Case {
    std::string value;
    bool acceptable, writable;
  } cases[] = {
      {"Bearer a\tb", true, true}, {"caf\xC3\xA9", true, false},  // bytes above 0x7F pass the check but are not written
      {"a\r\nX: y", false, false}, {"a\nb", false, false},
      {"a\x7F", false, false},     {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    // Both checks run on every row, so a change that makes them agree on bytes above 0x7F shows up
    // in the UTF-8 row.
    EXPECT_EQ(header_value_acceptable(c.value), c.acceptable) << c.value;
    EXPECT_EQ(header_value_writable(c.value), c.writable) << c.value;
  }
}
