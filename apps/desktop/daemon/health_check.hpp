#pragma once
// The blocking side of the daemon's IPC: the TCP liveness probe and the health check, which
// decides whether a compatible daemon answers and on which port. The check sends the daemon's
// token only to a listener of our own user, bounds every step (500 ms) and each port as a whole,
// and refuses frames past a size bound, so a slow or hostile local service cannot hold it.
// Errors: none; every failure moves on to the next port and ends in the result.
// Threading: blocking calls, any thread (on the runtime: through its blocking pool).
#include "platform/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::daemon {

using Millis = std::chrono::milliseconds;

struct DaemonHealthResult {
  enum class Kind { Healthy, Occupied, Unreachable };
  Kind kind = Kind::Unreachable;
  std::uint16_t port = 0;  // Healthy, Occupied
  bool operator==(const DaemonHealthResult&) const = default;
};

// "Healthy(8769)", "Occupied(8779)", "Unreachable".
std::string describe(const DaemonHealthResult& r);

struct HealthCheckSettings {
  std::filesystem::path token_path;
  std::vector<std::uint16_t> ports;
  Millis step{500};                  // each connect, write and read
  Millis per_port{1500};             // all the steps of one port together
  std::size_t max_frame = 1u << 20;  // a frame announcing more fails the port
  // Runs on the connected socket before anything is sent; an error fails the port.
  std::function<Status(int fd)> check_peer;
};

// The program's settings: the token file in the data directory, 8769 then 8779, and the
// listener-owner check (listener_owner.hpp).
HealthCheckSettings program_health_settings();

// True when a TCP connection to 127.0.0.1:port is established within `limit`; nothing is sent.
bool probe_daemon_port(std::uint16_t port, Millis limit = Millis(500));

DaemonHealthResult check_daemon_health(std::string_view version, const HealthCheckSettings& settings);

}  // namespace quenzar::daemon
