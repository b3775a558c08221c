#pragma once
// A PulseAudio client that one thread keeps for a long time: connected on first use and again
// whenever its context is found not ready, optionally subscribed to server and source events.
// Every wait is bounded (2 s per connect and per request, 50 ms per main-loop iteration); a
// server that is absent or silent only makes the answers empty. Threading: a client, its main
// loop and its callbacks belong to the one thread that uses it.
#include "platform/pulse/pulse.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::pulse {

inline constexpr std::chrono::milliseconds kClientWaitLimit{2000};
inline constexpr std::chrono::milliseconds kClientIterationLimit{50};

struct ClientConnection {
  std::unique_ptr<bool> event_flag;  // set by the subscription callback; true on a new connection
  PulseConnection conn;              // released before the flag it calls back into
};

struct PulseClient {
  std::string name;        // the client name the server shows
  bool subscribe = false;  // subscribe new connections to server and source events
  std::optional<ClientConnection> connection;
};

// The ready connection, connecting anew (and releasing the old one) when there is none or its
// context is no longer ready; nullptr when the server cannot be reached within 2 s.
ClientConnection* ensure_pulse_connected(PulseClient& client);

// One main-loop iteration (prepare with `limit`, poll, dispatch); false when any step fails or
// the limit exceeds what the main loop can take (2^31 - 1 µs).
bool run_pulse_iteration(PulseConnection& conn, std::chrono::microseconds limit);

// Iterates until the request completes; after 2 s, or when the context leaves the ready state or
// an iteration fails, the request is cancelled (its callback never runs later) and false returned.
bool wait_pulse_reply(PulseConnection& conn, pa_operation* op);

struct DefaultInput {
  std::string name;
  std::string description;  // empty when the server gives none
};

// The default source; nothing without a connection, a default source or an answer in time.
std::optional<DefaultInput> query_default_input(PulseClient& client);

// One recording stream (a source output).
struct RecordingStream {
  std::optional<std::uint32_t> pid;       // "application.process.id"
  std::optional<std::string> executable;  // "application.process.binary"
  std::optional<std::string> app_name;    // "application.name"
  bool from_monitor = false;              // records a sink's monitor, i.e. an output
  bool corked = false;
};

// Every recording stream; nothing when the server cannot be reached or a list fails.
std::optional<std::vector<RecordingStream>> list_recording_streams(PulseClient& client);

}  // namespace quenzar::pulse
