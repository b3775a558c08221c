#include "platform/webview/ipc_call.hpp"

#include "platform/base/strict_json.hpp"
#include "platform/base/text.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quenzar::fw {

namespace {

bool name_char(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

bool valid_command_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (!name_char(c, "-_:|./")) return false;
  return true;
}

// Deepest nesting of arrays and objects; the JSON library recurses when writing values out.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

IpcRefusal refuse(int status, std::string message) {
  return IpcRefusal{status, nlohmann::json(std::move(message)), false};
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (!name_char(c, "-/:_")) return false;
  return true;
}

std::variant<IpcRoute, IpcRefusal> parse_ipc_route(std::string_view method, std::string_view uri,
                                                   std::optional<std::string_view> origin,
                                                   std::string_view app_origin) {
  if (!origin || *origin != app_origin) {
    return IpcRefusal{403,
                      nlohmann::json(fmt::format("calls from origin {} are not allowed",
                                                 origin ? std::string(*origin) : std::string("(none)"))),
                      true};
  }
  if (method != "POST") return refuse(405, fmt::format("the command bridge takes POST requests, not {}", method));

  std::string_view target = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  IpcRoute route;
  if (target.starts_with("ipc://localhost/"))
    target.remove_prefix(16);
  else if (target.starts_with("ipc://events/")) {
    target.remove_prefix(13);
    route.event = true;
  } else {
    return refuse(404, "no such command bridge route");
  }
  route.name = base::percent_decode_lossy(target);
  if (route.event && !valid_event_name(route.name))
    return refuse(400, fmt::format("invalid event name: {}", route.name));
  if (!route.event && !valid_command_name(route.name))
    return refuse(400, fmt::format("invalid command name: {}", route.name));
  return route;
}

IpcCall parse_ipc_body(IpcRoute route, std::optional<std::string_view> body) {
  if (!body || body->empty()) return refuse(400, "the call carries no JSON body");
  if (body->size() > kMaxIpcBodyBytes)
    return refuse(413, fmt::format("the call's body is larger than {} bytes", kMaxIpcBodyBytes));
  if (nesting_depth(*body) > kMaxIpcNesting)
    return refuse(400, fmt::format("the call's body nests deeper than {} levels", kMaxIpcNesting));
  if (body->starts_with("\xEF\xBB\xBF")) return refuse(400, "the call's body begins with a byte-order mark");
  // The library's own parser would keep the last of a key given twice: a second token or id
  // could then stand behind a first one that a check saw.
  base::StrictJson parsed = base::parse_json_rejecting_duplicates(*body);
  const auto not_an_object = [&] {
    return refuse(400, fmt::format("the arguments of command {} must be a JSON object", route.name));
  };
  if (!parsed.value && parsed.duplicate) {
    if (route.event) return refuse(400, fmt::format("the event's payload names the key `{}` twice", *parsed.duplicate));
    if (parsed.duplicate_member.empty()) return not_an_object();
    const std::string problem = parsed.duplicate_member == *parsed.duplicate
                                    ? std::string("is given twice")
                                    : fmt::format("duplicate field `{}`", *parsed.duplicate);
    return IpcRefusal{400, invalid_argument_error(route.name, parsed.duplicate_member, problem), false};
  }
  if (!parsed.value) return refuse(400, "the call's body is not valid JSON");
  nlohmann::json value = std::move(*parsed.value);

  if (route.event) return IpcEmit{std::move(route.name), std::move(value)};
  if (!value.is_object()) return not_an_object();
  return IpcInvoke{std::move(route.name), std::move(value)};
}

IpcCall parse_ipc_call(std::string_view method, std::string_view uri, std::optional<std::string_view> origin,
                       std::optional<std::string_view> body, std::string_view app_origin) {
  auto route = parse_ipc_route(method, uri, origin, app_origin);
  if (auto* refusal = std::get_if<IpcRefusal>(&route)) return std::move(*refusal);
  return parse_ipc_body(std::get<IpcRoute>(std::move(route)), body);
}

}  // namespace quenzar::fw
