#pragma once
// Cutting, cleaning, gating and encoding one 100 ms chunk of both lanes. The prepared wire frame
// goes to the relay beside the loop; once it is written, finish_chunk books it (counters, first
// chunk).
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
  // Whether the sound server answered when the last session began: the silence watchdog blames
  // system-audio capture only when it did not.
  bool pulse_ok = false;
};

// What the chunk step decided about one chunk, and its wire frame: the steps fill it in turn, and
// the finishing step books and logs from it.
struct PreparedChunk {
  std::vector<std::uint8_t> wire;  // 6,400 bytes
  float mic_db = -100, loop_db = -100;
  bool voice = false, gate = false, muted = false, below_vad_floor = false;
  bool active = false, previous_active = false, non_silent = false;
};

// Everything but sending for the first chunk of the lanes (the recording written, the churn
// judged); the microphone lane must hold a whole chunk, and a system-audio lane short of one gives
// what it holds, then silence (its lane is silent from there).
PreparedChunk prepare_chunk(PipelineState& s, SessionValues& session, const ChunkEnv& env);

// Book-keeping once the frame was written to the relay's connection, and taking it back for one
// that never left this host (the connection was reset before).
void finish_chunk(PipelineState& s, const PreparedChunk& c);
void unbook_chunk(PipelineState& s, std::uint64_t bytes, bool non_silent);

}  // namespace quenzar::audio
