#pragma once
// The per-chunk state machines over raw levels: bleed gate, hard mute, activity, non-silent hold.
#include "apps/desktop/audio/pipeline_state.hpp"

namespace quenzar::audio {

// The microphone hears mostly the loudspeakers. Updates the gate (active on bleed, released
// after 15 chunks without); returns whether it is active for this chunk.
bool update_bleed_gate(BleedGate& gate, float mic_db, float loop_db);

// Whether the microphone is hard-muted this chunk; keeps a 10-chunk hold after the gate.
bool update_hard_mute(std::uint32_t& mute_hold, bool gate_active, bool voice, float mic_db);

bool is_loud(float mic_db, float loop_db, bool voice);

// Active on a loud chunk and for 2 quiet chunks after it.
bool update_activity(std::uint32_t& quiet_chunks, bool loud);

// Non-silent on a loud chunk and for the 7 chunks after the last loud one.
bool update_non_silent(std::uint32_t& keep_hold, bool loud);

}  // namespace quenzar::audio
