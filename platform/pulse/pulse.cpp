// Connecting to PulseAudio with a hand-driven polling loop, bounded waits on operations (cancelled
// when too late), and the server's default sink and source, sink routes and source mute.
#include "platform/pulse/pulse.hpp"

#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <fmt/format.h>

namespace quenzar::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Result cells live on the caller's stack. That is safe because every operation is either done
// (its last callback has run) or cancelled by `wait_pulse_operation` before the caller returns,
// and a cancelled libpulse operation never calls back.
template <class T>
struct Cell {
  // Empty until a callback writes to it. An operation can finish with the cell still empty, which
  // is how a lookup by name reports that nothing matched.
  std::optional<T> value;
};

struct ServerNames {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

// userdata must be a Cell of ServerNames. The names are copied because libpulse's info is valid
// only during the callback; without info the cell still gets a value, with both names absent.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* cell = static_cast<Cell<ServerNames>*>(userdata);
  ServerNames names;
  if (info) {
    if (info->default_sink_name) names.sink = info->default_sink_name;
    if (info->default_source_name) names.source = info->default_source_name;
  }
  cell->value = std::move(names);
}

// The sink callback runs once per sink and a last time with eol set; only the sink itself counts.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  // A non-zero eol marks the end of the list or a failure and carries no sink, so an unknown name
  // leaves the cell empty.
  if (eol != 0 || !info) return;
  auto* cell = static_cast<Cell<SinkRouteInfo>*>(userdata);
  SinkRouteInfo out;
  // The pointers are checked one by one, since building a std::string from a null pointer is
  // undefined.
  if (info->monitor_source_name) out.monitor_source_name = info->monitor_source_name;
  if (info->active_port) {
    if (info->active_port->name) out.active_port_name = info->active_port->name;
    out.active_port_type = info->active_port->type;
  }
  if (info->proplist) {
    if (const char* ff = pa_proplist_gets(info->proplist, "device.form_factor")) out.form_factor = ff;
  }
  cell->value = std::move(out);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  if (eol != 0 || !info) return;
  static_cast<Cell<bool>*>(userdata)->value = info->mute != 0;
}

// Zero means that the server refused the request. The cell is filled either way, so a refusal is
// not mistaken for a missing answer.
void on_success(pa_context*, int success, void* userdata) { static_cast<Cell<bool>*>(userdata)->value = success != 0; }

Result<ServerNames> server_names(PulseConnection& conn) {
  Cell<ServerNames> cell;
  // The cell is declared before the operation and so outlives it. libpulse gives a null operation
  // when the request could not be issued, hence the check before waiting.
  PulseOperation op(pa_context_get_server_info(conn.context(), on_server_info, &cell));
  if (!op.op) return Error("pulse operation cancelled");
  if (auto st = wait_pulse_operation(conn, op.op); !st) return st.error();
  return cell.value.value_or(ServerNames{});
}

}  // namespace

// Frees what this object holds before taking over the other's pointers, then clears those so that
// only one object releases them. Without the self check, an object assigned to itself would lose
// its connection.
PulseConnection& PulseConnection::operator=(PulseConnection&& o) noexcept {
  if (this != &o) {
    release();
    loop_ = o.loop_;
    context_ = o.context_;
    o.loop_ = nullptr;
    o.context_ = nullptr;
  }
  return *this;
}

// The context goes first because it works through the loop's API and must not outlive it. Both
// pointers are cleared, so a second call does nothing.
void PulseConnection::release() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_) {
    pa_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

void disconnect_pulse(PulseConnection& conn) { conn.release(); }

// One turn of the loop: prepare sets how long poll may block, and dispatch runs the callbacks on
// the calling thread. The bounded poll lets the callers look at their deadlines between turns;
// only negative returns are failures.
Status pulse_iterate(PulseConnection& conn) {
  if (int r = pa_mainloop_prepare(conn.loop(), kPulseIterationUsec); r < 0)
    return Error(fmt::format("pulse mainloop prepare: {}", r));
  if (int r = pa_mainloop_poll(conn.loop()); r < 0) return Error(fmt::format("pulse mainloop poll: {}", r));
  if (int r = pa_mainloop_dispatch(conn.loop()); r < 0) return Error(fmt::format("pulse mainloop dispatch: {}", r));
  return Status(Ok{});
}

Result<PulseConnection> pulse_connect() {
  // One deadline covers the whole handshake, however many turns of the loop it takes.
  const auto deadline = Clock::now() + kPulseWaitLimit;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return Error("pulse mainloop");
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quenzar");
  if (!context) {
    pa_mainloop_free(loop);
    return Error("pulse context");
  }
  // From here on the connection owns both, so every return below frees them.
  PulseConnection conn(loop, context);
  // This only starts connecting; the state advances in the loop below. The null server name means
  // the default server, and NOAUTOSPAWN keeps libpulse from starting one when none runs.
  if (int r = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr); r != 0)
    return Error(fmt::format("pulse connect: {}", r));
  for (;;) {
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        return conn;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return Error(fmt::format("pulse connect: {}", pa_context_errno(context)));
      default:
        break;
    }
    // Checked after the state, so a connection that became ready in the last turn still counts.
    if (Clock::now() >= deadline) return Error("pulse connect: no answer");
    if (auto st = pulse_iterate(conn); !st) return st.error();
  }
}

// Each operation gets a full time limit of its own, so a function that runs several in a row can
// block for the sum of them.
Status wait_pulse_operation(PulseConnection& conn, pa_operation* op) {
  const auto deadline = Clock::now() + kPulseWaitLimit;
  for (;;) {
    switch (pa_operation_get_state(op)) {
      case PA_OPERATION_DONE:
        return Status(Ok{});
      case PA_OPERATION_CANCELLED:
        return Error("pulse operation cancelled");
      case PA_OPERATION_RUNNING:
        break;
    }
    if (Clock::now() >= deadline) {
      // Cancelling has to come before the return: the callback's cell is on the caller's stack and
      // is gone soon after.
      pa_operation_cancel(op);
      return Error("pulse operation: no answer");
    }
    // A failed loop leaves the operation pending, so it needs the same cancel as a timeout.
    if (auto st = pulse_iterate(conn); !st) {
      pa_operation_cancel(op);
      return st.error();
    }
  }
}

// Two levels of absence: an error means that the server could not be asked, an empty optional that
// it named no default sink.
Result<std::optional<std::string>> default_sink_name(PulseConnection& conn) {
  auto names = server_names(conn);
  if (!names) return names.error();
  return names.value().sink;
}

Result<std::optional<std::string>> default_source_name(PulseConnection& conn) {
  auto names = server_names(conn);
  if (!names) return names.error();
  return names.value().source;
}

Result<std::optional<SinkRouteInfo>> sink_route_info(PulseConnection& conn, const std::string& sink) {
  Cell<SinkRouteInfo> cell;
  PulseOperation op(pa_context_get_sink_info_by_name(conn.context(), sink.c_str(), on_sink_info, &cell));
  if (!op.op) return Error("pulse operation cancelled");
  if (auto st = wait_pulse_operation(conn, op.op); !st) return st.error();
  // Still empty when the operation finished without delivering a sink, so an unknown name is an
  // empty result and not an error.
  return cell.value;
}

Result<std::optional<bool>> source_mute(PulseConnection& conn, const std::string& source) {
  Cell<bool> cell;
  PulseOperation op(pa_context_get_source_info_by_name(conn.context(), source.c_str(), on_source_info, &cell));
  if (!op.op) return Error("pulse operation cancelled");
  if (auto st = wait_pulse_operation(conn, op.op); !st) return st.error();
  return cell.value;
}

// An ok result only says that the server answered; the bool inside tells whether it accepted the
// change. Callers have to check both.
Result<bool> set_source_mute(PulseConnection& conn, const std::string& source, bool mute) {
  Cell<bool> cell;
  PulseOperation op(
      pa_context_set_source_mute_by_name(conn.context(), source.c_str(), mute ? 1 : 0, on_success, &cell));
  if (!op.op) return Error("pulse operation cancelled");
  if (auto st = wait_pulse_operation(conn, op.op); !st) return st.error();
  return cell.value.value_or(false);
}

}  // namespace quenzar::pulse
