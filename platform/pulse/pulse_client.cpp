// The long-lived client: connecting again when its context is not ready, the event subscription,
// the default input with its description, and the list of recording streams.
#include "platform/pulse/pulse_client.hpp"

#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <charconv>
#include <climits>
#include <set>

namespace quenzar::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Answers questions about recording on a PulseAudio server over one kept connection, turning the
// main loop by hand on the calling thread. Both queries first go through ensure_pulse_connected,
// which reuses a ready context or builds a new one, then start an asynchronous request and iterate
// in wait_pulse_reply until it completes. Callbacks run from those iterations on the same thread,
// so they fill plain result cells through the userdata pointer without a lock. Failure comes back
// as an empty result, false or nullptr, with no reason attached.
bool context_ready(const PulseConnection& conn) { return pa_context_get_state(conn.context()) == PA_CONTEXT_READY; }

// Keeps neither the kind of event nor its index, so ten events leave the same single true as one.
void on_subscription_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* flag) {
  *static_cast<bool*>(flag) = true;
}

void on_subscribed(pa_context*, int, void*) {}

// Result cells live on the caller's stack: every request is done or cancelled before it returns.
struct ServerInfoCell {
  bool answered = false;
  std::optional<std::string> default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* cell = static_cast<ServerInfoCell*>(userdata);
  cell->answered = true;
  // The info and its strings belong to the library and last only for the callback, hence the copy.
  if (info && info->default_source_name) cell->default_source = info->default_source_name;
}

void on_source_description(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  if (eol != 0 || !info) return;
  if (info->description) *static_cast<std::string*>(userdata) = info->description;
}

// One cell serves both list requests: the source list fills monitors, then the source-output list
// reads it.
struct ListCell {
  bool failed = false;
  std::set<std::uint32_t> monitors;
  std::vector<RecordingStream> streams;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* cell = static_cast<ListCell*>(userdata);
  // A negative eol is how a list reports an error. The operation still ends as done, so the
  // failure must travel in the cell.
  if (eol < 0) cell->failed = true;
  if (eol != 0 || !info) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) cell->monitors.insert(info->index);
}

std::optional<std::string> prop(const pa_proplist* list, const char* key) {
  if (!list) return std::nullopt;
  const char* v = pa_proplist_gets(list, key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint32_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be a number in range: "1234" gives 1234, while "1234x" stops before the
  // end and "4294967296" overflows, so both give nothing.
  if (ec != std::errc() || p != end || text->empty()) return std::nullopt;
  return v;
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* cell = static_cast<ListCell*>(userdata);
  if (eol < 0) cell->failed = true;
  if (eol != 0 || !info) return;
  RecordingStream s;
  s.pid = parse_u32(prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  s.executable = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.app_name = prop(info->proplist, PA_PROP_APPLICATION_NAME);
  s.from_monitor = cell->monitors.count(info->source) > 0;
  s.corked = info->corked != 0;
  cell->streams.push_back(std::move(s));
}

// Makes a new connection; nothing when the server is not ready within the limit.
std::optional<ClientConnection> connect_client(const PulseClient& client) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::nullopt;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), client.name.c_str());
  if (!context) {
    pa_mainloop_free(loop);
    return std::nullopt;
  }
  // Ownership passes to made here, so each early return below also releases the context and the
  // loop.
  ClientConnection made{std::make_unique<bool>(true), PulseConnection(loop, context)};
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
  const auto deadline = Clock::now() + kClientWaitLimit;
  for (;;) {
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return std::nullopt;
      case PA_CONTEXT_READY: {
        if (!client.subscribe) return made;
        // Set before subscribing, so the first event already finds its handler. The flag lives on
        // the heap because made is moved out on return while the context keeps this raw address.
        pa_context_set_subscribe_callback(context, on_subscription_event, made.event_flag.get());
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
        PulseOperation op(pa_context_subscribe(context, mask, on_subscribed, nullptr));
        // This wait has its own 2 s limit, on top of the time already spent connecting.
        if (!op.op || !wait_pulse_reply(made.conn, op.op)) return std::nullopt;
        return made;
      }
      default:
        break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (!run_pulse_iteration(made.conn, kClientIterationLimit)) return std::nullopt;
  }
}

}  // namespace

bool run_pulse_iteration(PulseConnection& conn, std::chrono::microseconds limit) {
  // The main loop takes an int of microseconds and reads a negative timeout as waiting without
  // end. The usual 50 ms arrives here as 50000.
  if (limit.count() < 0 || limit.count() > INT_MAX) return false;
  if (pa_mainloop_prepare(conn.loop(), static_cast<int>(limit.count())) < 0) return false;
  if (pa_mainloop_poll(conn.loop()) < 0) return false;
  // Dispatch returns the number of events handled; zero just means the iteration timed out.
  return pa_mainloop_dispatch(conn.loop()) >= 0;
}

bool wait_pulse_reply(PulseConnection& conn, pa_operation* op) {
  const auto deadline = Clock::now() + kClientWaitLimit;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (Clock::now() >= deadline || !context_ready(conn) || !run_pulse_iteration(conn, kClientIterationLimit)) {
      // Cancelling detaches the callback, whose userdata may point into the caller's stack frame.
      pa_operation_cancel(op);
      return false;
    }
  }
  return pa_operation_get_state(op) == PA_OPERATION_DONE;
}

// The returned pointer aims into client.connection, so it is valid only until a later call
// replaces or clears that connection.
ClientConnection* ensure_pulse_connected(PulseClient& client) {
  if (client.connection && context_ready(client.connection->conn)) return &*client.connection;
  client.connection.reset();
  client.connection = connect_client(client);
  return client.connection ? &*client.connection : nullptr;
}

std::optional<DefaultInput> query_default_input(PulseClient& client) {
  ClientConnection* c = ensure_pulse_connected(client);
  if (!c) return std::nullopt;
  ServerInfoCell server;
  {
    PulseOperation op(pa_context_get_server_info(c->conn.context(), on_server_info, &server));
    if (!op.op || !wait_pulse_reply(c->conn, op.op)) return std::nullopt;
  }
  if (!server.default_source) return std::nullopt;
  // The description is written in place by the callback, so input must stay where it is until the
  // wait below ends.
  DefaultInput input{*server.default_source, {}};
  PulseOperation op(pa_context_get_source_info_by_name(c->conn.context(), input.name.c_str(), on_source_description,
                                                       &input.description));
  if (!op.op || !wait_pulse_reply(c->conn, op.op)) return std::nullopt;
  return input;
}

std::optional<std::vector<RecordingStream>> list_recording_streams(PulseClient& client) {
  ClientConnection* c = ensure_pulse_connected(client);
  if (!c) return std::nullopt;
  ListCell cell;
  {
    PulseOperation op(pa_context_get_source_info_list(c->conn.context(), on_source, &cell));
    if (!op.op || !wait_pulse_reply(c->conn, op.op) || cell.failed) return std::nullopt;
  }
  PulseOperation op(pa_context_get_source_output_info_list(c->conn.context(), on_source_output, &cell));
  if (!op.op || !wait_pulse_reply(c->conn, op.op) || cell.failed) return std::nullopt;
  // An empty vector means that nothing is recording, unlike the empty optional of a failure. The
  // move avoids copying the vector out of the cell.
  return std::move(cell.streams);
}

}  // namespace quenzar::pulse
