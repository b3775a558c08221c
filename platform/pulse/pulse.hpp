#pragma once
// Short synchronous exchanges with the PulseAudio server: connect, ask, disconnect.
// A `PulseConnection` is a plain polling main loop driven by hand on the calling thread, with
// one client context on it. Every wait here is bounded (500 ms for the connection and for each
// operation, 20 ms for one main-loop iteration), so a hanging server never blocks a caller
// for long.
#include "platform/base/result.hpp"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quenzar::pulse {

// Owns the main loop and the context. Confined to the thread that made it. Releasing it
// (explicitly with `disconnect_pulse` or by destruction) disconnects the context, frees it with
// its callbacks, then frees the main loop.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(pa_mainloop* loop, pa_context* context) : loop_(loop), context_(context) {}
  PulseConnection(PulseConnection&& o) noexcept : loop_(o.loop_), context_(o.context_) {
    o.loop_ = nullptr;
    o.context_ = nullptr;
  }
  PulseConnection& operator=(PulseConnection&& o) noexcept;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() { release(); }

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void release();

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

inline constexpr std::chrono::milliseconds kPulseWaitLimit{500};
inline constexpr int kPulseIterationUsec = 20'000;

// Connects to the default server (never autospawning one). Errors: "pulse mainloop",
// "pulse context", "pulse connect: <code>", "pulse connect: no answer", or an iteration error.
Result<PulseConnection> pulse_connect();

// One main-loop iteration: prepare (20 ms timeout), poll, dispatch.
Status pulse_iterate(PulseConnection& conn);

void disconnect_pulse(PulseConnection& conn);

// Drops a reference to an operation when it goes out of scope.
struct PulseOperation {
  pa_operation* op = nullptr;
  explicit PulseOperation(pa_operation* o) : op(o) {}
  PulseOperation(const PulseOperation&) = delete;
  PulseOperation& operator=(const PulseOperation&) = delete;
  ~PulseOperation() { release_pulse_operation(op); }
  static void release_pulse_operation(pa_operation*& o) {
    if (o) pa_operation_unref(o);
    o = nullptr;
  }
};

// Iterates until the operation is done. After 500 ms it is cancelled (so its callback can never
// run later) and "pulse operation: no answer" is returned; a server-side cancel gives
// "pulse operation cancelled".
Status wait_pulse_operation(PulseConnection& conn, pa_operation* op);

Result<std::optional<std::string>> default_sink_name(PulseConnection& conn);
Result<std::optional<std::string>> default_source_name(PulseConnection& conn);

// What the output-route decision needs to know about a sink.
struct SinkRouteInfo {
  std::optional<std::string> monitor_source_name;
  std::optional<std::string> active_port_name;
  std::uint32_t active_port_type = 0;      // PulseAudio's device-port type; 0 without an active port
  std::optional<std::string> form_factor;  // the "device.form_factor" property
};

// Absent when the server reports no sink of that name.
Result<std::optional<SinkRouteInfo>> sink_route_info(PulseConnection& conn, const std::string& sink);

// The mute flag of a source by name (absent when there is no such source), and setting it.
Result<std::optional<bool>> source_mute(PulseConnection& conn, const std::string& source);
Result<bool> set_source_mute(PulseConnection& conn, const std::string& source, bool mute);

}  // namespace quenzar::pulse
