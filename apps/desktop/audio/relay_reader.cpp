// What each message the relay sends does: events for the page, meeting-log lines, the session's end.
#include "apps/desktop/audio/relay_reader.hpp"

#include "apps/desktop/audio/bridge_message.hpp"

#include "platform/log/log.hpp"

namespace quenzar::audio {

namespace {
void store_reason(ReaderContext& ctx, std::string text) {
  // The cell is optional; without one the reason is discarded. A later reason replaces an earlier
  // one.
  if (!ctx.reason) return;
  std::lock_guard lock(ctx.reason->mutex);
  ctx.reason->reason = std::move(text);
}
void emit(ReaderContext& ctx, const AudioEvent& e) {
  if (ctx.emit) ctx.emit(e);
}
}  // namespace

bool handle_relay_incoming(const Incoming& in, ReaderContext& ctx) {
  // A plain end records nothing, so a reason stored earlier stays in place.
  if (std::holds_alternative<ws_in::Ended>(in)) return false;
  if (auto* err = std::get_if<ws_in::ReadError>(&in)) {
    store_reason(ctx, "WS read error: " + err->message);
    return false;
  }
  if (auto* close = std::get_if<ws_in::Close>(&in)) {
    // A close reason of "bye" gives "server closed WS (bye)"; without one the suffix is empty. The
    // same suffix serves the stored reason and the page's warning.
    std::string suffix = close->reason ? " (" + *close->reason + ")" : "";
    store_reason(ctx, "server closed WS" + suffix);
    emit(ctx, ev::Warning{"server closed the WebSocket connection" + suffix});
    return false;
  }
  auto* text = std::get_if<ws_in::Text>(&in);
  if (!text) return true;  // binary, ping, pong
  auto decoded = decode_bridge_message(text->text);
  if (!decoded) {
    // A message that does not decode is reported to the page, but the session goes on.
    emit(ctx, ev::Warning{"unknown server message: " + text->text});
    return true;
  }
  AudioEvent event = bridge_to_event(decoded.value());
  // Both conditions come first so that the summary is built only when it will be logged.
  if (ctx.verbose && log::enabled(log::Level::Debug, kAudioLogTarget))
    log::debug(kAudioLogTarget, "[audio-ws] message: {}", audio_event_summary(event));
  // Not every event yields a meeting-log line; the event itself is emitted either way.
  if (auto line = relay_log_line(event)) ctx.log_lines.offer(std::move(*line));
  emit(ctx, event);
  return true;
}

void relay_reader_failed(ReaderContext& ctx, const std::string& why) {
  log::error(kAudioLogTarget, "[audio-ws] relay reader failed: {}", why);
  store_reason(ctx, "relay reader failed: " + why);
}

}  // namespace quenzar::audio
