// Requests on the command bridge: any method, URI, origin and body give a call or a refusal without
// an exception; only the program's own origin with POST reaches a command or an event, with a name
// of the allowed characters; arguments are always an object; no value nested deeper than the limit
// gets through, whatever the quick scan of the body counted; and no body with a key given twice.
#include "fuzz/check.hpp"
#include "fuzz/json_depth.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/webview/ipc_call.hpp"

namespace {

using json = nlohmann::json;
using namespace quenzar::fw;

constexpr std::string_view kOrigin = "quenzar-app://localhost";

bool command_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_:|./").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // flags ('0'-'3': bit 0 an Origin header, bit 1 a body), method, URI, origin, body
  const auto f = quenzar::fuzz::fields(quenzar::fuzz::as_text(data, size), 5);
  const char flags = f[0].empty() ? '3' : f[0][0];
  const auto origin = (flags & 1) ? std::optional<std::string_view>(f[3]) : std::nullopt;
  const auto body = (flags & 2) ? std::optional<std::string_view>(f[4]) : std::nullopt;
  const IpcCall call = parse_ipc_call(f[1], f[2], origin, body, kOrigin);

  const json parsed = body ? json::parse(body->begin(), body->end(), nullptr, false) : json(json::value_t::discarded);
  if (!parsed.is_discarded() && quenzar::fuzz::json_depth(parsed) > kMaxIpcNesting)
    FUZZ_CHECK(std::holds_alternative<IpcRefusal>(call), "a body nested {} deep got through",
               quenzar::fuzz::json_depth(parsed));

  if (const auto* refusal = std::get_if<IpcRefusal>(&call)) {
    FUZZ_CHECK(refusal->foreign_origin == (!origin || *origin != kOrigin), "foreign origin flag is wrong");
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 403 || refusal->status == 404 || refusal->status == 405 ||
                   refusal->status == 413,
               "unexpected status {}", refusal->status);
    FUZZ_CHECK(refusal->error.is_string(), "a refusal's error is not a message");
    (void)refusal->error.dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
  }
  FUZZ_CHECK(origin && *origin == kOrigin && f[1] == "POST", "a call from {:?} with {:?} got through",
             std::string(origin.value_or("(none)")), std::string(f[1]));
  FUZZ_CHECK(!parsed.is_discarded() && quenzar::fuzz::json_depth(parsed) <= kMaxIpcNesting,
             "an unparsable or too deep body got through");
  FUZZ_CHECK(quenzar::base::parse_json_rejecting_duplicates(*body).value.has_value(),
             "a body with a key given twice got through");
  if (const auto* invoke = std::get_if<IpcInvoke>(&call)) {
    FUZZ_CHECK(f[2].starts_with("ipc://localhost/"), "a command from URI {:?}", std::string(f[2]));
    FUZZ_CHECK(!invoke->command.empty() && invoke->command.size() <= 256 &&
                   std::all_of(invoke->command.begin(), invoke->command.end(), command_char),
               "command name {:?}", invoke->command);
    FUZZ_CHECK(invoke->args.is_object() && invoke->args == parsed, "arguments are not the body's object");
    (void)invoke->args.dump();
  } else {
    const auto& emit = std::get<IpcEmit>(call);
    FUZZ_CHECK(f[2].starts_with("ipc://events/"), "an event from URI {:?}", std::string(f[2]));
    FUZZ_CHECK(valid_event_name(emit.event), "event name {:?}", emit.event);
    FUZZ_CHECK(emit.payload == parsed, "the payload is not the body's value");
    (void)emit.payload.dump();
  }
  return 0;
}
