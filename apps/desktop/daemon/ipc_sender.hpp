#pragma once
// Delivering one message to the daemon: a connection of its own, the auth message, the message,
// a Close, and nothing read back. The connection goes only to a listener of our own user, on the
// port the last health check proved; each step has a time limit and the peer's Close is never
// awaited, so a slow or hostile local service cannot hold a command.
// Errors: CommandError kind `ipc` ("IPC token unavailable: ", "Daemon unreachable: ",
// "Failed to authenticate to daemon: ", "Failed to send to daemon: " and the cause).
// Threading: a coroutine on any executor; calls may overlap.
#include "apps/desktop/core/command_error.hpp"
#include "apps/desktop/daemon/health_check.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace quenzar::daemon {

struct SenderSettings {
  std::filesystem::path token_path;
  std::uint16_t port = 0;
  Millis connect_limit{2000};  // connect, peer check and upgrade together
  Millis send_limit{1000};     // each frame
  Millis linger{250};          // after our Close, for the peer to take everything and close
  std::function<Status(int fd)> check_peer;
};

boost::asio::awaitable<Result<Ok, core::CommandError>> send_to_daemon(nlohmann::json message, SenderSettings settings);

}  // namespace quenzar::daemon
