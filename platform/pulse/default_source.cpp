// The default source's mute state and unmuting it, each in one short connection of its own.
#include "platform/pulse/default_source.hpp"

#include "platform/pulse/pulse.hpp"

#include <fmt/format.h>

namespace quenzar::pulse {

std::optional<bool> default_source_muted() {
  auto conn = pulse_connect();
  if (!conn) return std::nullopt;
  auto name = default_source_name(conn.value());
  if (!name || !name.value()) return std::nullopt;
  auto muted = source_mute(conn.value(), *name.value());
  if (!muted) return std::nullopt;
  return muted.value();
}

Status unmute_default_source() {
  QZ_TRY(auto conn, pulse_connect());
  QZ_TRY(auto name, default_source_name(conn));
  if (!name) return Error("pulse: no default source");
  QZ_TRY(bool accepted, set_source_mute(conn, *name, false));
  if (!accepted) return Error(fmt::format("pulse: no source {} to mute", *name));
  return Ok{};
}

bool pulse_reachable() { return pulse_connect().ok(); }

}  // namespace quenzar::pulse
