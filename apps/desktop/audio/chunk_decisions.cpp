// The per-chunk state machines: bleed gate, hard mute, speech activity and the non-silent hold.
#include "apps/desktop/audio/chunk_decisions.hpp"

#include <algorithm>

namespace quenzar::audio {

// With the microphone at -30 dB, system audio at -20 dB is 10 dB louder and counts as bleed; at
// -23 dB the lead is only 7 dB and it does not. One bleeding chunk restarts the release count.
bool update_bleed_gate(BleedGate& gate, float mic_db, float loop_db) {
  const bool bleed = mic_db < -25.0f && loop_db >= -45.0f && loop_db - mic_db >= 8.0f;
  if (bleed) {
    gate.active = true;
    gate.release_count = 0;
  } else if (gate.active) {
    gate.release_count = gate.release_count == UINT32_MAX ? UINT32_MAX : gate.release_count + 1;
    if (gate.release_count >= 15) {
      gate.active = false;
      gate.release_count = 0;
    }
  }
  return gate.active;
}

bool update_hard_mute(std::uint32_t& mute_hold, bool gate_active, bool voice, float mic_db) {
  const bool quiet = !voice && mic_db < -30.0f;
  if (gate_active) {
    mute_hold = quiet ? 10 : 0;
    return quiet;
  }
  if (!quiet) {
    mute_hold = 0;
    return false;
  }
  // The last gated quiet chunk left the hold at 10, so counts 10 down to 2 mute nine more quiet
  // chunks. Any chunk that isn't quiet clears the hold at once.
  const bool muted = mute_hold >= 2;
  mute_hold = mute_hold > 0 ? mute_hold - 1 : 0;
  return muted;
}

bool is_loud(float mic_db, float loop_db, bool voice) { return mic_db > -35.0f || loop_db > -35.0f || voice; }

bool update_activity(std::uint32_t& quiet_chunks, bool loud) {
  if (loud) {
    quiet_chunks = 0;
    return true;
  }
  // Stopping at the maximum keeps a long silence from wrapping to 0 and reading as activity.
  quiet_chunks = quiet_chunks == UINT32_MAX ? UINT32_MAX : quiet_chunks + 1;
  return quiet_chunks < 3;
}

bool update_non_silent(std::uint32_t& keep_hold, bool loud) {
  if (loud) {
    keep_hold = 8;
    return true;
  }
  const bool non_silent = keep_hold >= 2;
  keep_hold = keep_hold > 0 ? keep_hold - 1 : 0;
  return non_silent;
}

}  // namespace quenzar::audio
