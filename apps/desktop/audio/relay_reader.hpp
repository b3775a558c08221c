#pragma once
// The service-to-client half of a relay session: what each incoming WebSocket message does.
// The socket loop that feeds it lives with the WebSocket client.
#include "apps/desktop/audio/audio_event.hpp"
#include "apps/desktop/audio/channel.hpp"
#include "platform/websocket/client.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quenzar::audio {

inline constexpr const char* kAudioLogTarget = "quenzar_hud_lib::audio";

// Why the connection ended, as the reader saw it; read by the loop when the session ends.
struct ReasonCell {
  std::mutex mutex;
  std::optional<std::string> reason;
};

namespace ws_in = websocket::ws_in;
using websocket::Incoming;

struct ReaderContext {
  EmitEvent emit;
  Sender<std::string> log_lines;
  std::shared_ptr<ReasonCell> reason;
  bool verbose = false;
};

// Handles one incoming message; false when the reader must end.
bool handle_relay_incoming(const Incoming& in, ReaderContext& ctx);

// A reader ended by an exception: logs why and records it as the connection's end reason, as a
// read error is recorded. The caller then drops the connection so that the session ends.
void relay_reader_failed(ReaderContext& ctx, const std::string& why);

}  // namespace quenzar::audio
