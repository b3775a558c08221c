#pragma once
// Whether a Secret Service can be reached on the session bus, asked of the bus itself; no secret is touched.

#include <chrono>
#include <string>
#include <variant>

namespace quenzar::keychain {

struct ProbeFailure {
  std::string message;  // "secret service probe failed: ..." or "secret service probe timed out"
};

// Overridable only so that tests of a bus that never answers need not wait the full deadline.
inline constexpr const char* kProbeDeadlineTestEnv = "QUENZAR_TEST_ONLY_SECRET_PROBE_DEADLINE_MS";

std::chrono::milliseconds probe_deadline();

// False at once when no session bus can exist; otherwise owned or activatable, within the deadline.
std::variant<bool, ProbeFailure> secret_service_present();

}  // namespace quenzar::keychain
