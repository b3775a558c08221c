#pragma once
// Cutting, cleaning, gating and encoding one 100 ms chunk of both lanes. The loop sends the
// prepared wire frame and then books it with finish_chunk (counters, first chunk, churn).
#include "apps/desktop/audio/audio_event.hpp"
#include "apps/desktop/audio/pipeline_state.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace quenzar::audio {

struct ChunkEnv {
  EmitEvent emit;
  bool verbose = false;
  std::function<Clock::time_point()> now;  // the real clock when empty
};

struct PreparedChunk {
  std::vector<std::uint8_t> wire;  // 6,400 bytes
  float mic_db = -100, loop_db = -100;
  bool voice = false, gate = false, muted = false, below_vad_floor = false;
  bool active = false, previous_active = false, non_silent = false;
};

// Longest the system-audio lane may grow while the microphone lane does not move (2 s).
inline constexpr std::size_t kMaxLoopbackLane = 2 * 16000;

// Steps 1-17 for the first chunk of the lanes; the microphone lane must hold a whole chunk.
PreparedChunk prepare_chunk(PipelineState& s, SessionValues& session, const ChunkEnv& env);

// Book-keeping once the frame was sent.
void finish_chunk(PipelineState& s, const PreparedChunk& c);

// Drops the oldest system-audio samples beyond kMaxLoopbackLane.
void trim_loopback_lane(PipelineState& s);

}  // namespace quenzar::audio
