// Report addresses (valid, malformed, unsafe, the same rules at configure and run time), scope
// layering, event ids and time stamps, and envelopes with binary attachments.
#include "platform/reports/dsn.hpp"
#include "platform/reports/event.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

using namespace quenzar::reports;
using json = nlohmann::json;

// A macro and not a constant, so that the compiler can join it with the neighbouring string
// literals in the tables below. It has exactly the 32 hex digits parse_dsn asks for.
#define KEY "0123456789abcdef0123456789abcdef"

// The rows cover a port, a path before the project id, a trailing slash, a legacy secret, an IPv6
// host that keeps its brackets, and a key in mixed case. In the second row "/sub/path/7/" loses
// its last slash and splits into prefix "/sub/path" and project 7, giving
// "/sub/path/api/7/envelope/".
TEST(Dsn, ValidFormsGiveTheEnvelopeEndpoint) {
  struct Case {
    const char* dsn;
    const char* url;
  } cases[] = {
      {"https://" KEY "@errors.example.com/42", "https://errors.example.com/api/42/envelope/"},
      {"https://" KEY "@o1.ingest.example.com:8443/sub/path/7/",
       "https://o1.ingest.example.com:8443/sub/path/api/7/envelope/"},
      {"https://" KEY ":legacy-secret@127.0.0.1:9000/1", "https://127.0.0.1:9000/api/1/envelope/"},
      {"https://" KEY "@[::1]:443/5", "https://[::1]:443/api/5/envelope/"},
      {"https://0123456789ABCDEF0123456789abcdef@h/5", "https://h/api/5/envelope/"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dsn(c.dsn);
    // ASSERT stops here on a refusal, because the next line reads the parsed value.
    ASSERT_TRUE(parsed) << c.dsn << ": " << parsed.error().full();
    EXPECT_EQ(parsed->envelope_url(), c.url) << c.dsn;
  }
  // A legacy secret is never sent.
  auto dsn = parse_dsn("https://" KEY ":legacy-secret@127.0.0.1:9000/1");
  EXPECT_EQ(dsn->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=" KEY);
}

// Goes through the refusals of parse_dsn. Rows with a text pin the exact message; rows with an
// empty one require only that the address is turned down, so those messages may be reworded
// freely.
TEST(Dsn, MalformedOrUnsafeTextIsRefused) {
  const std::string form = "the DSN must be an HTTPS URL whose user part is a public key of 32 hexadecimal digits";
  struct Case {
    const char* dsn;
    std::string error;  // empty: any refusal
  } cases[] = {
      {"", ""},
      {"errors.example.com/42", ""},
      {"ftp://" KEY "@host/1", "unsupported scheme \"ftp\": " + form},
      // Reports carry thread stacks: never in the clear, not even to loopback.
      {"http://" KEY "@reports.example.org/42", "unsupported scheme \"http\": " + form},
      {"http://" KEY "@127.0.0.1:9443/42", "unsupported scheme \"http\": " + form},
      {"https://0123456789abcdef@host/1", "bad public key: " + form},  // a short key
      {"https://" KEY "0@host/1", "bad public key: " + form},
      {"https://0123456789abcdef0123456789abcdeg@host/1", "bad public key: " + form},
      {"https://key@host/1", "bad public key: " + form},
      {"https://host/1", "no public key"},
      {"https://@host/1", "bad public key: " + form},
      {"https://" KEY "@host", ""},      // no project
      {"https://" KEY "@host/", ""},     // empty project
      {"https://" KEY "@host:0/1", ""},  // port out of range
      {"https://" KEY "@host:70000/1", ""},
      {"https://" KEY "@host:/1", ""},
      {"https://" KEY "@ho st/1", ""},              // blank in the host
      {"https://" KEY "@host/1\r\nX-Evil: 1", ""},  // header injection
      {"https://01234567\n89abcdef0123456789abcdef@host/1", ""},
      {"https://" KEY "@host/../1", ""},  // path walking
      {"https://" KEY "@host//1", ""},    // an empty path step
      {"https://" KEY "@host/a?b=c/1", ""},
      {"https://" KEY "@[zz]/1", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dsn(c.dsn);
    ASSERT_FALSE(parsed) << "accepted: " << c.dsn;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().full(), c.error) << c.dsn;
    }
  }
}

// The addresses the build's check of its setting is held to as well (crash.dsn_check reads the same
// file): what one takes, the other takes.
TEST(Dsn, OneSetOfRulesAtConfigureAndRunTime) {
  // The path comes in as a macro from the build. A line reads "accept" or "refuse", one blank,
  // then the address; empty lines and those starting with '#' are skipped.
  std::ifstream in(QUENZAR_DSN_FORMS);
  ASSERT_TRUE(in) << QUENZAR_DSN_FORMS;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first blank only, so an address that itself contains blanks reaches parse_dsn
    // whole.
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    const std::string verdict = line.substr(0, blank), dsn = line.substr(blank + 1);
    ASSERT_TRUE(verdict == "accept" || verdict == "refuse") << line;
    auto parsed = parse_dsn(dsn);
    EXPECT_EQ(parsed.ok(), verdict == "accept") << dsn << (parsed ? "" : ": " + parsed.error().full());
    any = true;
  }
  // A file with nothing but comments would otherwise pass without a single address having been
  // checked.
  EXPECT_TRUE(any) << "no address in " << QUENZAR_DSN_FORMS;
}

// Applies a report's layer over the process scope. "component" and "b" take the layer's values,
// "os" and "a" stay, and the fingerprint changes only once the layer has one.
TEST(Scope, LayersReplaceTagsAndExtrasByKeyAndTheFingerprintWhole) {
  Scope process;
  process.tags = {{"component", "hud-native"}, {"os", "linux"}};
  process.extras = {{"a", 1}, {"b", 2}};
  process.fingerprint = {"default"};
  Scope report;
  report.tags = {{"component", "hud-abnormal-termination"}};
  report.extras = {{"b", 3}};
  Scope merged = process;
  merged.apply(report);
  EXPECT_EQ(merged.tags, (TagMap{{"component", "hud-abnormal-termination"}, {"os", "linux"}}));
  EXPECT_EQ(merged.extras, (json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(merged.fingerprint, std::vector<std::string>{"default"});  // an empty layer keeps it
  report.fingerprint = {"x"};
  // Applying the same layer again leaves tags and extras as they are, so the new fingerprint is
  // the one difference.
  merged.apply(report);
  EXPECT_EQ(merged.fingerprint, std::vector<std::string>{"x"});
}

// Checks form and uniqueness over 50 ids. With two digits for each byte, positions 12 and 16 are
// the high halves of bytes 6 and 8, where new_event_id sets the version and the variant.
TEST(Event, IdsAreVersionFourUuidsWithoutDashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = new_event_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 50 means that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
}

// The epoch shows the zero padding of every field. The second value has 123 ms left over after the
// whole seconds and falls on noon UTC, so a conversion to local time would show up on a machine in
// another zone.
TEST(Event, TimestampsAreUtcWithMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339(system_clock::time_point(milliseconds(1738324800123))), "2025-01-31T12:00:00.123Z");
}

// Splits an envelope the way the service does: header line, then header line + length bytes.
struct Parsed {
  json header;
  // Pairs each item's header with its raw bytes, in envelope order.
  std::vector<std::pair<json, std::string>> items;
};
// Reads by length, as a receiver has to: searching for the next newline would cut an attachment
// that contains one. A header that is not valid JSON makes json::parse throw, which the UTF-8 test
// below relies on.
Parsed parse_envelope(const std::string& body) {
  Parsed out;
  std::size_t pos = body.find('\n');
  out.header = json::parse(body.substr(0, pos));
  ++pos;
  while (pos < body.size()) {
    std::size_t eol = body.find('\n', pos);
    json h = json::parse(body.substr(pos, eol - pos));
    pos = eol + 1;
    std::size_t len = h["length"].get<std::size_t>();
    out.items.emplace_back(h, body.substr(pos, len));
    pos += len;
    // Checks that the length was right: after that many bytes there has to be the separating
    // newline. At the very end of a std::string the index gives a zero byte, so a missing last
    // newline fails the check without reading out of bounds.
    EXPECT_EQ(body[pos], '\n');
    ++pos;
  }
  return out;
}

// Builds an envelope by hand with event_payload and envelope_body, with no client or network, then
// takes it apart again and compares both items with what went in.
TEST(Envelope, CarriesTheEventAndBinaryAttachmentsByLength) {
  Sender sender{"https://k@h/1", "quenzar-hud@1.2.0", "staging"};
  Scope scope;
  scope.tags = {{"component", "hud-native"}};
  // The heartbeat value does not fit into 32 bits, so the comparison further down also shows that
  // large integers keep their value.
  scope.extras = {{"previous_pid", 4242}, {"last_heartbeat_ms", 1700000000000ull}};
  scope.fingerprint = {"hud-abnormal-termination"};
  Event event;
  event.level = Level::Fatal;
  event.message = "line one\nline two";
  // 13 bytes, chosen to break careless handling: a zero byte that would end a C string, a newline
  // that would end a line, and 0xff, which is not valid UTF-8. The length has to be given because
  // of the zero byte.
  std::string binary("MDMP\0\n\r\xff tail", 13);
  event.attachments.push_back({"abc.dmp", "event.minidump", "application/octet-stream", binary});
  const std::string id = new_event_id();
  const auto at = std::chrono::system_clock::now();
  // The same moment serves as the event's timestamp and as the envelope's sent_at.
  auto body = envelope_body(id, sender, event_payload(event, scope, sender, id, at), event.attachments, at);

  auto env = parse_envelope(body);
  EXPECT_EQ(env.header["event_id"], id);
  EXPECT_EQ(env.header["dsn"], "https://k@h/1");
  ASSERT_EQ(env.items.size(), 2u);
  EXPECT_EQ(env.items[0].first["type"], "event");
  json payload = json::parse(env.items[0].second);
  EXPECT_EQ(payload["event_id"], id);
  EXPECT_EQ(payload["level"], "fatal");
  // The newline in the message travels escaped inside the JSON text and comes back as a real one
  // after parsing.
  EXPECT_EQ(payload["message"]["formatted"], "line one\nline two");
  EXPECT_EQ(payload["release"], "quenzar-hud@1.2.0");
  EXPECT_EQ(payload["environment"], "staging");
  EXPECT_EQ(payload["platform"], "native");
  EXPECT_EQ(payload["tags"], (json{{"component", "hud-native"}}));
  EXPECT_EQ(payload["extra"]["last_heartbeat_ms"], 1700000000000ull);
  EXPECT_EQ(payload["fingerprint"], (json{"hud-abnormal-termination"}));
  EXPECT_EQ(env.items[1].first["type"], "attachment");
  EXPECT_EQ(env.items[1].first["attachment_type"], "event.minidump");
  EXPECT_EQ(env.items[1].first["filename"], "abc.dmp");
  EXPECT_EQ(env.items[1].second, binary);
}

// The library's default is to throw when it dumps invalid UTF-8, which would lose the whole report
// over one odd path. Neither building the envelope nor parsing it again may throw.
TEST(Envelope, TextThatIsNotUtf8IsReplacedNotThrown) {
  Sender sender{"https://k@h/1", "r", "e"};
  Scope scope;
  scope.tags = {{"path", std::string("/home/\xff\xfe")}};
  Event event;
  const auto at = std::chrono::system_clock::now();
  std::string body;
  ASSERT_NO_THROW(body = envelope_body("id", sender, event_payload(event, scope, sender, "id", at), {}, at));
  EXPECT_NO_THROW(parse_envelope(body));
  EXPECT_EQ(json::parse(parse_envelope(body).items[0].second).count("message"), 0u);  // no message: none sent
}
