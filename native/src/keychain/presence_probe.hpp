#pragma once
// Whether a Secret Service can be reached on the session bus, asked of the bus itself; no secret is touched.
// Errors: ProbeFailure texts. Threads: probe_target_now() on the calling thread (it reads the environment);
// the probe itself waits on one process-wide GLib loop thread, holding no thread of its own.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quenzar::keychain {

struct ProbeFailure {
  std::string message;  // "secret service probe failed: ..." or "secret service probe timed out"
};

// Overridable only so that tests of a bus that never answers need not wait the full deadline.
inline constexpr const char* kProbeDeadlineTestEnv = "QUENZAR_TEST_ONLY_SECRET_PROBE_DEADLINE_MS";

std::chrono::milliseconds probe_deadline();

// What a probe looks at, taken from the environment when the call is made.
struct ProbeTarget {
  std::optional<std::string> bus_address;  // DBUS_SESSION_BUS_ADDRESS when set and not empty
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR when set
  std::chrono::milliseconds deadline;
};

ProbeTarget probe_target_now();

using ProbeOutcome = std::variant<bool, ProbeFailure>;

// False at once when no session bus can exist; otherwise owned or activatable, within the deadline.
// `done` is called exactly once, on the probe loop's thread (it must not wait), possibly before this returns.
void start_presence_probe(ProbeTarget target, std::function<void(ProbeOutcome)> done);

}  // namespace quenzar::keychain
