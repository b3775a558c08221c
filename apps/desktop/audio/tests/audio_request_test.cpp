// Tests of decoding audio_start's argument and of the relay connection's request.
#include "apps/desktop/audio/capture_config.hpp"
#include "apps/desktop/audio/relay_request.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctype.h>

using namespace quenzar::audio;

namespace {

// Runs the capture configuration decoder and the relay request builder against tables of inputs,
// comparing exact error texts, URLs and header values. The URL table decodes JSON and hands the
// result to build_relay_request; the header and target tests fill a CaptureConfig by hand, so
// their values skip the decoder. The last test changes process-wide state, the C locale and
// LOCPATH, and restores it before checking the built request.
const char* kBase = R"("server_url":"wss://relay.example/ws","auth_token":"tok","session_id":"s1")";

// The extra text goes in verbatim after a comma, so a row may repeat a required key, as the
// duplicate `auth_token` row does. An empty extra adds no comma, since a trailing one would be
// invalid JSON.
std::string with(const std::string& extra) {
  return "{" + std::string(kBase) + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace

// Errors are compared as whole strings, so rewording a decoder message breaks its row. Null is
// accepted for `mic_device` and `speaker_count` but refused for `diarize`, `keyterm` and
// `auth_token`; 4294967295, the largest unsigned 32-bit value, passes and one more fails.
TEST(CaptureConfigDecode, AcceptsAndRejectsByTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {with(""), ""},
      {with(R"("unknown_key":[1,2],"mic_device":null,"speaker_count":null)"), ""},
      {with(R"("speaker_count":4294967295)"), ""},
      {with(R"("speaker_count":4294967296)"),
       "invalid type for field `speaker_count`: expected an unsigned 32-bit integer or null"},
      {with(R"("speaker_count":-1)"),
       "invalid type for field `speaker_count`: expected an unsigned 32-bit integer or null"},
      {with(R"("speaker_count":1.5)"),
       "invalid type for field `speaker_count`: expected an unsigned 32-bit integer or null"},
      {with(R"("diarize":null)"), "invalid type for field `diarize`: expected a boolean"},
      {with(R"("room_speakers":1)"), "invalid type for field `room_speakers`: expected a boolean"},
      {with(R"("keyterm":null)"), "invalid type for field `keyterm`: expected an array of strings"},
      {with(R"("keyterm":["a",2])"), "invalid type for field `keyterm`: expected an array of strings"},
      {with(R"("title":5)"), "invalid type for field `title`: expected a string or null"},
      {with(R"("auth_token":"again")"), "duplicate field `auth_token`"},
      {with(R"("title":"a","title":null)"), "duplicate field `title`"},
      {R"({"server_url":"x","session_id":"s"})", "missing field `auth_token`"},
      {R"({"server_url":"x","auth_token":null,"session_id":"s"})",
       "invalid type for field `auth_token`: expected a string"},
      {R"([1])", "invalid type: expected a capture configuration object"},
  };
  for (const auto& c : cases) {
    auto r = decode_capture_config_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << " -> " << r.error().full();
    } else {
      // ASSERT ends the test here, because error() below is only meaningful on a failed result.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().full(), c.error) << c.text;
    }
  }
}

// These defaults shape the URLs below: an absent `diarize` is true, so the minimal request ends in
// `diarize=true`, while an absent `room_speakers` adds no parameter.
TEST(CaptureConfigDecode, DefaultsOfAbsentKeys) {
  auto r = decode_capture_config_text(with(""));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->diarize);
  EXPECT_FALSE(r->room_speakers);
  EXPECT_TRUE(r->keyterm.empty());
  EXPECT_FALSE(r->mic_device.has_value());
}

// Parameters follow in a fixed order after any query the server URL already has: `?provider=x` is
// continued with `&channels=2`, and a bare trailing `?` gives `?&channels=2`. Empty optional texts
// are dropped, but an empty keyterm entry is kept as `keyterm=` and a speaker count of 0 is sent.
TEST(RelayRequest, UrlFromConfigurationByTable) {
  struct Case {
    const char* name;
    std::string config;
    std::string url;
  } cases[] = {
      {"minimal", with(""), "wss://relay.example/ws?channels=2&diarize=true"},
      {"existing query", R"({"server_url":"ws://h/p?provider=x","auth_token":"t","session_id":"s"})",
       "ws://h/p?provider=x&channels=2&diarize=true"},
      {"trailing question mark", R"({"server_url":"ws://h/p?","auth_token":"t","session_id":"s"})",
       "ws://h/p?&channels=2&diarize=true"},
      {"deepgram", R"({"server_url":"ws://h/?provider=deepgram","auth_token":"t","session_id":"s"})",
       "ws://h/?provider=deepgram&channels=2&multichannel=true&diarize=true"},
      {"Deepgram capital is not deepgram",
       R"({"server_url":"ws://h/?provider=Deepgram","auth_token":"t","session_id":"s"})",
       "ws://h/?provider=Deepgram&channels=2&diarize=true"},
      {"every parameter in order",
       with(
           R"("language":"en-US","model":"nova 3","title":"a b&c/d","speaker_count":0,"room_speakers":true,)"
           R"("diarize":false,"keyterm":["x y","","z"],"provider_config":"{\"a\":1}","meeting_url":"https://m/x?y=1")"),
       "wss://relay.example/ws?channels=2&language=en-US&model=nova%203&title=a%20b%26c%2Fd&diarize=false"
       "&speaker_count=0&room_speakers=true&keyterm=x%20y&keyterm=&keyterm=z"
       "&provider_config=%7B%22a%22%3A1%7D&meetingUrl=https%3A%2F%2Fm%2Fx%3Fy%3D1"},
      {"diarize_model replaces diarize", with(R"("diarize":true,"diarize_model":"m-1")"),
       "wss://relay.example/ws?channels=2&diarize_model=m-1"},
      {"empty diarize_model counts as absent", with(R"("diarize":false,"diarize_model":"")"),
       "wss://relay.example/ws?channels=2&diarize=false"},
      {"empty optional texts are left out",
       with(R"("language":"","model":"","title":"","provider_config":"","meeting_url":"")"),
       "wss://relay.example/ws?channels=2&diarize=true"},
      {"room_speakers false sends nothing", with(R"("room_speakers":false)"),
       "wss://relay.example/ws?channels=2&diarize=true"},
      {"non-ASCII one escape per byte", with(R"("title":"caf\u00e9~")"),
       "wss://relay.example/ws?channels=2&title=caf%C3%A9~&diarize=true"},
  };
  for (const auto& c : cases) {
    auto config = decode_capture_config_text(c.config);
    ASSERT_TRUE(config.ok()) << c.name;
    auto r = build_relay_request(*config, config->auth_token);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    EXPECT_EQ(r->url, c.url) << c.name;
  }
}

// The token is checked before the URL, so a blank one with `not a url` still reports the missing
// token. Blank includes tabs and the ideographic space U+3000. A line break in a header value is
// refused because it would start another header; a tab inside the token passes.
TEST(RelayRequest, HeadersAndTargetAndErrorsByTable) {
  struct Case {
    const char* name;
    std::string server_url;
    std::string token;
    std::string session;
    std::string error;  // empty: built
  } cases[] = {
      {"plain", "wss://relay.example:8443/a/b?q=1#frag", "tok", "s1", ""},
      {"blank token", "ws://h/", " \t\u3000 ", "s", "missing audio auth token"},
      {"empty token", "ws://h/", "", "s", "missing audio auth token"},
      {"blank token wins over a bad URL", "not a url", " ", "s", "missing audio auth token"},
      {"token line break", "ws://h/", "tok\r\nX-Evil: 1", "s", "failed to parse header value"},
      {"token DEL", "ws://h/", "tok\x7f", "s", "failed to parse header value"},
      {"token tab allowed", "ws://h/", "to\tk", "s", ""},
      {"session line break", "ws://h/", "tok", "s\nX: y", "failed to parse header value"},
      {"empty session allowed", "ws://h/", "tok", "", ""},
      {"relative URL", "/ws", "tok", "s", "relative URL without a base"},
      {"no host", "ws:///path", "tok", "s", "empty host"},
      {"CRLF in URL", "ws://h/\r\nHost: evil", "tok", "s", "invalid URL character"},
      {"space in URL", "ws://h/a b", "tok", "s", "invalid URL character"},
      {"bad port", "ws://h:99999/", "tok", "s", "invalid port number"},
  };
  for (const auto& c : cases) {
    // auth_token stays unset here, so the expected Bearer value can only come from the token
    // argument.
    CaptureConfig config;
    config.server_url = c.server_url;
    config.session_id = c.session;
    auto r = build_relay_request(config, c.token);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    ASSERT_EQ(r->upgrade.headers.size(), 2u);
    EXPECT_EQ(r->upgrade.headers[0].first, "Authorization");
    EXPECT_EQ(r->upgrade.headers[0].second, "Bearer " + c.token) << c.name;
    EXPECT_EQ(r->upgrade.headers[1], (std::pair<std::string, std::string>{"X-Quenzar-Session", c.session}));
  }
}

// A token made only of blanks is refused, yet blanks around a real one are kept: the space after
// `Bearer` plus the token's own two make three. The URL's user part appears in neither host nor
// host_header, while port 8443 stays in host_header.
TEST(RelayRequest, TokenKeepsSurroundingSpacesAndUrlPartsAreSplit) {
  CaptureConfig config;
  config.server_url = "wss://user@relay.example:8443/a/b?q=1";
  config.session_id = "s";
  auto r = build_relay_request(config, "  tok  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->upgrade.headers[0].second, "Bearer   tok  ");
  EXPECT_EQ(r->upgrade.scheme, "wss");
  EXPECT_EQ(r->upgrade.host, "relay.example");
  EXPECT_EQ(r->upgrade.port, "8443");
  EXPECT_EQ(r->upgrade.host_header, "relay.example:8443");
  EXPECT_EQ(r->upgrade.target, "/a/b?q=1&channels=2&diarize=true");

  // With neither port nor path, the port falls back to 80 for ws and the target starts at `/`. The
  // brackets are URL syntax for an IPv6 address and are left out of host.
  config.server_url = "ws://[::1]";
  r = build_relay_request(config, "t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->upgrade.host, "::1");
  EXPECT_EQ(r->upgrade.port, "80");
  EXPECT_EQ(r->upgrade.target, "/?channels=2&diarize=true");
}

// GTK sets the process locale from the environment; in an 8-bit locale the C library counts bytes
// such as 0xC3 as letters. The query encoding must not follow it.
TEST(RelayRequest, EncodingIgnoresAnEightBitLocale) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array, copied only
  // afterwards.
  char tmpl[] = "/tmp/quenzar-locale-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(std::system(("localedef -i fr_FR -f ISO-8859-1 " + dir + "/fr_FR.ISO-8859-1 2>/dev/null").c_str()), 0);
  // glibc consults LOCPATH when setlocale loads a locale, so it must be set before the switch
  // below.
  setenv("LOCPATH", dir.c_str(), 1);
  // Copied into a string, because a later setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string before = setlocale(LC_ALL, nullptr);
  ASSERT_NE(setlocale(LC_ALL, "fr_FR.ISO-8859-1"), nullptr);
  // Confirms the precondition: if 0xC3 were no letter here, an encoder relying on isalnum would
  // pass too.
  EXPECT_TRUE(isalnum(0xC3)) << "the locale should count 0xC3 as a letter";

  CaptureConfig c;
  c.server_url = "WSS://relay.example/ws";
  c.auth_token = "tok";
  c.session_id = "s";
  c.language = "\xC3\xA9t\xC3\xA9";  // "été" in UTF-8
  auto r = build_relay_request(c, c.auth_token);
  // Cleanup comes before the ASSERT below, which on failure would leave the test with the French
  // locale still set for later tests in this process.
  setlocale(LC_ALL, before.c_str());
  unsetenv("LOCPATH");
  std::system(("rm -rf " + dir).c_str());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_NE(r->url.find("language=%C3%A9t%C3%A9"), std::string::npos) << r->url;
  EXPECT_EQ(r->upgrade.scheme, "wss");
}
