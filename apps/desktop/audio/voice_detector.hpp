#pragma once
// Voice activity: a neural model scoring 512-sample chunks at 16 kHz with a probability of speech.
// The model session is created once per process (on first use) and shared by all captures; each
// capture has its own detector with its own recurrent state. The model is found beside the
// program's installation; a missing or unreadable model is an error of `vad_session`, never a
// silent fallback.
#include "platform/base/result.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenzar::audio {

inline constexpr std::size_t kVadChunk = 512;
inline constexpr float kVadThreshold = 0.7f;

struct VadSession;  // the process-wide model session

struct VoiceDetector {
  std::shared_ptr<VadSession> session;
  std::vector<float> buffer;               // samples waiting for a full chunk
  std::array<float, 2 * 1 * 128> state{};  // recurrent state
  std::array<float, 64> context{};         // tail of the previous chunk, fed before the next
};

inline constexpr const char* kVadModelFile = "silero_vad_v5.onnx";

// Where a program at `executable` finds the model: `<executable dir>/../share/quenzar/` (the
// installed layout). A program inside `build_tree` (tests and development runs) falls back to the
// build's copy, `build_model`, when the installed place holds none. With neither present the
// answer is the installed place, so that the error names where the model belongs.
std::filesystem::path find_vad_model(const std::filesystem::path& executable, const std::filesystem::path& build_tree,
                                     const std::filesystem::path& build_model);

// The model file the session loads: found from /proc/self/exe unless set before first use.
void set_vad_model_path(std::string path);

// Creates the process-wide session on first use (one thread for inference).
Result<std::shared_ptr<VadSession>> vad_session();

Result<VoiceDetector> create_voice_detector();

// Scores one 512-sample chunk; returns the speech probability.
Result<float> vad_score(VoiceDetector& d, const float* chunk);

// Appends samples and scores every full chunk. Returns the last probability, or nothing when no
// chunk was complete.
Result<std::optional<float>> vad_push(VoiceDetector& d, const float* samples, std::size_t n);

}  // namespace quenzar::audio
