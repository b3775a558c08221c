// Parses a command-bridge request: the route, the command, event or part named in its URI, and its
// body read as strict JSON.
#include "platform/webview/ipc_call.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/base/text.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale, which isalpha would follow.
bool name_char(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

// Runs on the decoded name. The colon and the bar let module commands such as
// "plugin:event|listen" through.
bool valid_command_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (!name_char(c, "-_:|./")) return false;
  return true;
}

// Answer ids are the decimal numbers AnswerParts hands out.
bool valid_answer_id(std::string_view id) {
  // Twenty digits are enough for the largest 64-bit number, 18446744073709551615.
  return !id.empty() && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part's body: {"offset": n}, n a whole number of bytes, and nothing else.
std::optional<std::uint64_t> part_offset(const nlohmann::json& body) {
  // The size test refuses additional keys, and contains must come before the lookup, because
  // operator[] on a const object needs the key to exist.
  if (!body.is_object() || body.size() != 1 || !body.contains("offset")) return std::nullopt;
  const nlohmann::json& offset = body["offset"];
  // Refuses negative and fractional numbers as well as strings, so get below does not convert
  // anything.
  if (!offset.is_number_unsigned()) return std::nullopt;
  return offset.get<std::uint64_t>();
}

IpcRefusal refuse(int status, std::string message) {
  return IpcRefusal{status, nlohmann::json(std::move(message)), false};
}

}  // namespace

// Narrower than for commands: "app:saved" passes, while "app.saved" and "app|saved" do not.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (!name_char(c, "-/:_")) return false;
  return true;
}

// Needs no body, so a request can be refused on its head alone. The origin is checked first: a
// call from elsewhere gets 403 whatever its method or route, and learns nothing about which routes
// exist.
std::variant<IpcRoute, IpcRefusal> parse_ipc_route(std::string_view method, std::string_view uri,
                                                   std::optional<std::string_view> origin,
                                                   std::string_view app_origin) {
  // A request without an origin is refused like one with a wrong origin.
  if (!origin || *origin != app_origin) {
    return IpcRefusal{403,
                      nlohmann::json(fmt::format("calls from origin {} are not allowed",
                                                 origin ? std::string(*origin) : std::string("(none)"))),
                      true};
  }
  if (method != "POST") return refuse(405, fmt::format("the command bridge takes POST requests, not {}", method));

  std::string_view target = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  IpcRoute route;
  if (target.starts_with("ipc://localhost/")) {
    // The numbers removed here and below are the lengths of the prefixes just tested: 16, 13 and
    // 12. This branch leaves the route's kind at its default.
    target.remove_prefix(16);
  } else if (target.starts_with("ipc://events/")) {
    target.remove_prefix(13);
    route.kind = IpcRouteKind::Event;
  } else if (target.starts_with("ipc://parts/")) {
    target.remove_prefix(12);
    route.kind = IpcRouteKind::Part;
  } else {
    return refuse(404, "no such command bridge route");
  }
  // Decoded before the checks, so they see the name that is used later: "plugin%3Aevent%7Clisten"
  // is checked as "plugin:event|listen".
  route.name = base::percent_decode_lossy(target);
  switch (route.kind) {
    case IpcRouteKind::Command:
      if (!valid_command_name(route.name)) return refuse(400, fmt::format("invalid command name: {}", route.name));
      break;
    case IpcRouteKind::Event:
      if (!valid_event_name(route.name)) return refuse(400, fmt::format("invalid event name: {}", route.name));
      break;
    case IpcRouteKind::Part:
      if (!valid_answer_id(route.name)) return refuse(400, fmt::format("invalid answer id: {}", route.name));
      break;
  }
  return route;
}

// Cheap checks on the raw text come first, so that the parser meets only bodies of limited size
// and depth. The route must have passed parse_ipc_route, as its name is not checked again here.
IpcCall parse_ipc_body(IpcRoute route, std::optional<std::string_view> body) {
  // The bridge script sends {} for missing arguments and null for a missing payload, so its own
  // calls do not end here.
  if (!body || body->empty()) return refuse(400, "the call carries no JSON body");
  if (body->size() > kMaxIpcBodyBytes)
    return refuse(413, fmt::format("the call's body is larger than {} bytes", kMaxIpcBodyBytes));
  // The JSON library recurses when writing values out: a deep body is refused before it is read.
  if (base::json_text_nesting(*body) > kMaxIpcNesting)
    return refuse(400, fmt::format("the call's body nests deeper than {} levels", kMaxIpcNesting));
  if (body->starts_with("\xEF\xBB\xBF")) return refuse(400, "the call's body begins with a byte-order mark");
  // The library's own parser would keep the last of a key given twice: a second token or id
  // could then stand behind a first one that a check saw.
  base::StrictJson parsed = base::parse_json_rejecting_duplicates(*body);
  // Captures the route by reference, so it may only be called while route.name has not been moved
  // out.
  const auto not_an_object = [&] {
    return refuse(400, fmt::format("the arguments of command {} must be a JSON object", route.name));
  };
  const bool event = route.kind == IpcRouteKind::Event;
  // Parts are settled first: broken JSON, a repeated key and a wrong shape all get the same
  // answer.
  if (route.kind == IpcRouteKind::Part) {
    const auto offset = parsed.value ? part_offset(*parsed.value) : std::nullopt;
    if (!offset) return refuse(400, "a part of an answer is asked for with {\"offset\": <bytes>} alone");
    return IpcPart{std::move(route.name), *offset};
  }
  // Must come before the general test for a missing value, which would report a repeated key as
  // invalid JSON.
  if (!parsed.value && parsed.duplicate) {
    if (event) return refuse(400, fmt::format("the event's payload names the key `{}` twice", *parsed.duplicate));
    if (parsed.duplicate_member.empty()) return not_an_object();
    // For {"id":1,"id":2} the member and the key are both id, and the argument "is given twice".
    // When a key a repeats inside the argument opts, the error names opts and says "duplicate
    // field `a`".
    const std::string problem = parsed.duplicate_member == *parsed.duplicate
                                    ? std::string("is given twice")
                                    : fmt::format("duplicate field `{}`", *parsed.duplicate);
    return IpcRefusal{400, invalid_argument_error(route.name, parsed.duplicate_member, problem), false};
  }
  if (!parsed.value) return refuse(400, "the call's body is not valid JSON");
  nlohmann::json value = std::move(*parsed.value);

  // An event's payload may be any JSON value, null included; only commands need an object.
  if (event) return IpcEmit{std::move(route.name), std::move(value)};
  if (!value.is_object()) return not_an_object();
  return IpcInvoke{std::move(route.name), std::move(value)};
}

// Runs both steps for a caller that has the whole request at hand. A refusal from the route is
// returned without looking at the body.
IpcCall parse_ipc_call(std::string_view method, std::string_view uri, std::optional<std::string_view> origin,
                       std::optional<std::string_view> body, std::string_view app_origin) {
  auto route = parse_ipc_route(method, uri, origin, app_origin);
  if (auto* refusal = std::get_if<IpcRefusal>(&route)) return std::move(*refusal);
  return parse_ipc_body(std::get<IpcRoute>(std::move(route)), body);
}

}  // namespace quenzar::fw
