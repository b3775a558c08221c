#pragma once
// What one request on the command-bridge scheme asks for. Pure: the scheme handler reads the
// request (method, URI, "Origin" header, body) and acts on the parsed call.
//
// Routes: "ipc://localhost/<command>" calls a command with a JSON object as its arguments;
// "ipc://events/<event>" emits an event with any JSON value as its payload; "ipc://parts/<id>"
// asks for the next part of a large answer (AnswerParts) with {"offset": n}. All are POSTs.
#include "platform/base/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::fw {

inline constexpr std::size_t kMaxIpcBodyBytes = 4 * 1024 * 1024;
// The JSON library recurses when it writes a value out: a deeper body is refused before it is read.
inline constexpr std::size_t kMaxIpcNesting = base::kMaxJsonNesting;

struct IpcInvoke {
  std::string command;
  nlohmann::json args;  // always an object
};
struct IpcEmit {
  std::string event;
  nlohmann::json payload;
};
// A call that is answered at once with an error and never reaches a handler.
struct IpcRefusal {
  int status;            // HTTP status of the answer
  nlohmann::json error;  // the value the page's promise rejects with
  bool foreign_origin;   // the caller is not the app's own content
};
struct IpcPart {
  std::string answer;    // the id the answer was kept with
  std::uint64_t offset;  // where the part starts: the end of the previous one
};
using IpcCall = std::variant<IpcInvoke, IpcEmit, IpcPart, IpcRefusal>;

enum class IpcRouteKind { Command, Event, Part };

// Where a request goes, known before its body is read: the policy decides on this alone.
struct IpcRoute {
  IpcRouteKind kind = IpcRouteKind::Command;
  std::string name;  // command or event name, or the answer's id, decoded and checked
};
std::variant<IpcRoute, IpcRefusal> parse_ipc_route(std::string_view method, std::string_view uri,
                                                   std::optional<std::string_view> origin, std::string_view app_origin);
// The call a route's body makes. The body is read strictly: a key given twice at any depth, or a
// byte-order mark, is refused; for a command, the refusal is the framework's argument error naming
// the argument that holds the repeated key.
IpcCall parse_ipc_body(IpcRoute route, std::optional<std::string_view> body);

// Both steps at once.
// `body` holds at most kMaxIpcBodyBytes + 1 bytes (enough to tell that it is too large);
// absent when the request has none.
IpcCall parse_ipc_call(std::string_view method, std::string_view uri, std::optional<std::string_view> origin,
                       std::optional<std::string_view> body, std::string_view app_origin);

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

}  // namespace quenzar::fw
