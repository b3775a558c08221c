// Command-bridge requests: refused ones with their errors (keys given twice at any depth included),
// and accepted commands, events and parts.
#include "platform/webview/ipc_call.hpp"
#include "platform/base/gcc_false_warnings.hpp"

#include <gtest/gtest.h>

namespace quenzar::fw {
namespace {

using nlohmann::json;
// Drives parse_ipc_call and parse_ipc_route with literal requests and checks which alternative of
// the returned variant comes back. Most refusals go through one parameterized test fed by two
// tables, and a separate test compares the exact messages for repeated keys. The accepting tests
// check the decoded name, arguments, payload or offset, and the last test asks for the route
// alone. The origin constant serves both as a sender and as the application's own origin.
constexpr std::string_view kOrigin = "quenzar-app://localhost";

// One refused request and the answer it must get. An absent body is not the same as an empty one,
// so the table has both no_body and empty_body. The rows with foreign set are exactly those that
// expect 403.
struct RefusedCase {
  std::string name;
  std::string method;
  std::string uri;
  std::optional<std::string> origin;
  std::optional<std::string> body;
  int status;
  bool foreign;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class IpcRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(IpcRefused, AnswersWithAClearError) {
  const auto& c = GetParam();
  // The owned strings become views and nullopt stays nullopt, so a missing origin does not turn
  // into an empty one. The views stay valid because the row outlives the test body.
  const auto call =
      parse_ipc_call(c.method, c.uri, c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt,
                     c.body ? std::optional<std::string_view>(*c.body) : std::nullopt, kOrigin);
  const auto* refusal = std::get_if<IpcRefusal>(&call);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, c.status);
  EXPECT_EQ(refusal->foreign_origin, c.foreign);
  // The wording is left open here; KeysGivenTwiceAtAnyDepth pins exact texts.
  ASSERT_TRUE(refusal->error.is_string());
  EXPECT_FALSE(refusal->error.get<std::string>().empty());
}

const std::string kCmd = "ipc://localhost/audio_start";

// The expected status also fixes which check wins. too_large is a JSON string two bytes over
// kMaxIpcBodyBytes because of its quotes, and must give 413 although string_arguments gives 400
// for a string. nested_too_deep is balanced and 200,006 bytes long (5 + 100,000 + 100,000 + 1), so
// its 400 is about depth and relies on a size limit no lower than that.
QUENZAR_GCC_FALSE_RESTRICT_BEGIN
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcRefused,
    testing::Values(RefusedCase{"no_origin", "POST", kCmd, std::nullopt, "{}", 403, true},
                    RefusedCase{"loopback_origin", "POST", kCmd, "http://127.0.0.1:4000", "{}", 403, true},
                    RefusedCase{"opaque_origin", "POST", kCmd, "null", "{}", 403, true},
                    RefusedCase{"origin_prefix_trick", "POST", kCmd, "quenzar-app://localhost.evil", "{}", 403, true},
                    RefusedCase{"foreign_origin_even_for_events", "POST", "ipc://events/hud:log",
                                "http://localhost:1420", "{}", 403, true},
                    RefusedCase{"get", "GET", kCmd, std::string(kOrigin), std::nullopt, 405, false},
                    RefusedCase{"unknown_route", "POST", "ipc://elsewhere/x", std::string(kOrigin), "{}", 404, false},
                    RefusedCase{"no_body", "POST", kCmd, std::string(kOrigin), std::nullopt, 400, false},
                    RefusedCase{"empty_body", "POST", kCmd, std::string(kOrigin), "", 400, false},
                    RefusedCase{"not_json", "POST", kCmd, std::string(kOrigin), "{not json", 400, false},
                    RefusedCase{"array_arguments", "POST", kCmd, std::string(kOrigin), "[1,2]", 400, false},
                    RefusedCase{"string_arguments", "POST", kCmd, std::string(kOrigin), "\"x\"", 400, false},
                    RefusedCase{"too_large", "POST", kCmd, std::string(kOrigin),
                                "\"" + std::string(kMaxIpcBodyBytes, 'a') + "\"", 413, false},
                    RefusedCase{"nested_too_deep", "POST", kCmd, std::string(kOrigin),
                                "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 400, false},
                    RefusedCase{"empty_command", "POST", "ipc://localhost/", std::string(kOrigin), "{}", 400, false},
                    RefusedCase{"command_with_blank", "POST", "ipc://localhost/a%20b", std::string(kOrigin), "{}", 400,
                                false},
                    RefusedCase{"bad_event_name", "POST", "ipc://events/a%7Cb", std::string(kOrigin), "1", 400, false}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });
QUENZAR_GCC_FALSE_WARNING_END

// A part of a large answer names the answer by its number and gives where it continues, alone.
const std::string kPart = "ipc://parts/1";
// The prefix must differ from Cases, since both tables feed the same suite and both have a row
// named no_body. Row names become test names, so they must be unique within a table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PartCases, IpcRefused,
    testing::Values(
        RefusedCase{"id_not_a_number", "POST", "ipc://parts/a1", std::string(kOrigin), R"({"offset":0})", 400, false},
        RefusedCase{"no_id", "POST", "ipc://parts/", std::string(kOrigin), R"({"offset":0})", 400, false},
        RefusedCase{"foreign_origin", "POST", kPart, "http://localhost:1420", R"({"offset":0})", 403, true},
        RefusedCase{"negative", "POST", kPart, std::string(kOrigin), R"({"offset":-1})", 400, false},
        RefusedCase{"fraction", "POST", kPart, std::string(kOrigin), R"({"offset":1.5})", 400, false},
        RefusedCase{"text", "POST", kPart, std::string(kOrigin), R"({"offset":"0"})", 400, false},
        RefusedCase{"missing", "POST", kPart, std::string(kOrigin), "{}", 400, false},
        RefusedCase{"more_than_the_offset", "POST", kPart, std::string(kOrigin), R"({"offset":0,"size":1})", 400,
                    false},
        RefusedCase{"offset_twice", "POST", kPart, std::string(kOrigin), R"({"offset":0,"offset":8})", 400, false},
        RefusedCase{"no_body", "POST", kPart, std::string(kOrigin), std::nullopt, 400, false}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A key given twice never settles silently on the last one: the argument that holds it is named.
TEST(IpcRefused, KeysGivenTwiceAtAnyDepth) {
  struct Case {
    std::string uri;
    std::string body;
    std::string error;
  };
  // A repeat inside an argument is reported with that argument's name and the inner key, also when
  // it sits in an array, as in the second row. A repeated argument has its own wording. The array
  // body holds a repeat too, yet its wrong shape is what gets reported. An event has no arguments,
  // so just the key is named. The last row puts the bytes EF BB BF before an otherwise valid
  // object.
  const Case cases[] = {
      {kCmd, R"({"config":{"auth_token":"first","session_id":"s","auth_token":"second"}})",
       "command audio_start: argument config duplicate field `auth_token`"},
      {"ipc://localhost/portal_bind_global_shortcuts", R"({"shortcuts":[{"id":"note","id":"record"}]})",
       "command portal_bind_global_shortcuts: argument shortcuts duplicate field `id`"},
      {"ipc://localhost/plugin%3Afs%7Cread_file", R"({"path":"a.txt","path":"/etc/passwd"})",
       "command plugin:fs|read_file: argument path is given twice"},
      {kCmd, R"([{"a":1,"a":2}])", "the arguments of command audio_start must be a JSON object"},
      {"ipc://events/probe", R"({"x":{"y":1,"y":2}})", "the event's payload names the key `y` twice"},
      {kCmd, "\xEF\xBB\xBF{}", "the call's body begins with a byte-order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto call = parse_ipc_call("POST", c.uri, kOrigin, c.body, kOrigin);
    const auto* refusal = std::get_if<IpcRefusal>(&call);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->error, c.error);
  }
  // The same keys in separate objects are no repetition.
  const auto call =
      parse_ipc_call("POST", kCmd, kOrigin, R"({"shortcuts":[{"id":"note"},{"id":"record"}],"id":1})", kOrigin);
  // The key id occurs three times here, twice in sibling objects and once at the top, but at most
  // once in any one object.
  EXPECT_NE(std::get_if<IpcInvoke>(&call), nullptr);
}

TEST(IpcAccepted, InvokeDecodesTheCommandAndKeepsArguments) {
  // %3A decodes to a colon and %7C to a bar, and the query ?x=1 is no part of the name.
  const auto call = parse_ipc_call("POST", "ipc://localhost/plugin%3Awindow%7Cshow?x=1", kOrigin,
                                   R"({"label":"main","n":[1,2]})", kOrigin);
  const auto* invoke = std::get_if<IpcInvoke>(&call);
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(invoke->command, "plugin:window|show");
  EXPECT_EQ(invoke->args, json::parse(R"({"label":"main","n":[1,2]})"));
}

TEST(IpcAccepted, BracketsInsideStringsDoNotCountAsNesting) {
  // The value is 2000 opening brackets, an escaped quote and an opening brace. A depth count blind
  // to strings would reach 2002, and one that took the escaped quote for the end of the string
  // would count the brace.
  const std::string deep_text = "{\"s\":\"" + std::string(2000, '[') + "\\\"{\"}";
  const auto call = parse_ipc_call("POST", "ipc://localhost/echo", kOrigin, deep_text, kOrigin);
  ASSERT_NE(std::get_if<IpcInvoke>(&call), nullptr);
}

TEST(IpcAccepted, EmitTakesAnyJsonPayload) {
  // Unlike the arguments of a command, which must be an object, a payload may be null, a number or
  // a string.
  for (const std::string body : {"null", "42", "\"text\"", R"({"level":"warn","message":"m"})"}) {
    const auto call = parse_ipc_call("POST", "ipc://events/hud%3Alog", kOrigin, body, kOrigin);
    const auto* emit = std::get_if<IpcEmit>(&call);
    ASSERT_NE(emit, nullptr) << body;
    EXPECT_EQ(emit->event, "hud:log");
    EXPECT_EQ(emit->payload, json::parse(body));
  }
}

TEST(IpcAccepted, PartNamesTheAnswerAndWhereItContinues) {
  const auto call = parse_ipc_call("POST", "ipc://parts/12", kOrigin, R"({"offset":262144})", kOrigin);
  const auto* part = std::get_if<IpcPart>(&call);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->answer, "12");
  EXPECT_EQ(part->offset, 262144u);
}

// The policy decides on the route alone, so the route must be complete before any body exists.
TEST(IpcRoute, KnownWithoutTheBody) {
  // The fragment #x is cut from the name, as the query is in the command test above.
  const auto command = parse_ipc_route("POST", "ipc://localhost/plugin%3Awindow%7Cset_size#x", kOrigin, kOrigin);
  ASSERT_TRUE(std::holds_alternative<IpcRoute>(command));
  EXPECT_EQ(std::get<IpcRoute>(command).kind, IpcRouteKind::Command);
  EXPECT_EQ(std::get<IpcRoute>(command).name, "plugin:window|set_size");
  const auto event = parse_ipc_route("POST", "ipc://events/hud%3Alog", kOrigin, kOrigin);
  ASSERT_TRUE(std::holds_alternative<IpcRoute>(event));
  EXPECT_EQ(std::get<IpcRoute>(event).kind, IpcRouteKind::Event);
  EXPECT_EQ(std::get<IpcRoute>(event).name, "hud:log");
  const auto part = parse_ipc_route("POST", "ipc://parts/17", kOrigin, kOrigin);
  ASSERT_TRUE(std::holds_alternative<IpcRoute>(part));
  EXPECT_EQ(std::get<IpcRoute>(part).kind, IpcRouteKind::Part);
  EXPECT_EQ(std::get<IpcRoute>(part).name, "17");
  // A blank in the command name and an opaque origin are both refused before any body is involved.
  EXPECT_TRUE(std::holds_alternative<IpcRefusal>(parse_ipc_route("POST", "ipc://localhost/a%20b", kOrigin, kOrigin)));
  EXPECT_TRUE(std::holds_alternative<IpcRefusal>(parse_ipc_route("POST", "ipc://localhost/x", "null", kOrigin)));
}

}  // namespace
}  // namespace quenzar::fw
