#pragma once
// What one request on the command-bridge scheme asks for. Pure: the scheme handler reads the
// request (method, URI, "Origin" header, body) and acts on the parsed call.
//
// Routes: "ipc://localhost/<command>" calls a command with a JSON object as its arguments;
// "ipc://events/<event>" emits an event with any JSON value as its payload. Both are POSTs.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::fw {

inline constexpr std::size_t kMaxIpcBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxIpcNesting = 512;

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
using IpcCall = std::variant<IpcInvoke, IpcEmit, IpcRefusal>;

// Where a request goes, known before its body is read: the policy decides on this alone.
struct IpcRoute {
  bool event = false;  // "ipc://events/<name>"
  std::string name;    // command or event name, decoded and checked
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
