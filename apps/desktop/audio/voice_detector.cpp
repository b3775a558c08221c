#include "apps/desktop/audio/voice_detector.hpp"

#include <onnxruntime_cxx_api.h>

#include <mutex>
#include <optional>

#ifndef QUENZAR_VAD_MODEL_PATH
#define QUENZAR_VAD_MODEL_PATH ""
#endif

namespace quenzar::audio {

struct VadSession {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "quenzar-vad"};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

namespace {
std::mutex g_mutex;
std::string g_model_path = QUENZAR_VAD_MODEL_PATH;
std::shared_ptr<VadSession> g_session;
}  // namespace

void set_vad_model_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_model_path = std::move(path);
}

Result<std::shared_ptr<VadSession>> vad_session() {
  std::lock_guard lock(g_mutex);
  if (g_session) return g_session;
  try {
    auto s = std::make_shared<VadSession>();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    s->session = Ort::Session(s->env, g_model_path.c_str(), options);
    g_session = std::move(s);
    return g_session;
  } catch (const Ort::Exception& e) {
    return Error(e.what()).context("load voice activity model");
  }
}

Result<VoiceDetector> create_voice_detector() {
  auto s = vad_session();
  if (!s) return s.error();
  VoiceDetector d;
  d.session = s.value();
  d.buffer.reserve(1024);
  return d;
}

Result<float> vad_score(VoiceDetector& d, const float* chunk) {
  std::array<float, 64 + kVadChunk> input;
  std::copy(d.context.begin(), d.context.end(), input.begin());
  std::copy(chunk, chunk + kVadChunk, input.begin() + 64);
  std::copy(chunk + kVadChunk - 64, chunk + kVadChunk, d.context.begin());
  std::int64_t sr = 16000;
  const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(input.size())};
  const std::int64_t state_shape[] = {2, 1, 128};
  auto& mem = d.session->memory;
  Ort::Value inputs[] = {
      Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), input_shape, 2),
      Ort::Value::CreateTensor<float>(mem, d.state.data(), d.state.size(), state_shape, 3),
      Ort::Value::CreateTensor<std::int64_t>(mem, &sr, 1, nullptr, 0),
  };
  static const char* in_names[] = {"input", "state", "sr"};
  static const char* out_names[] = {"output", "stateN"};
  try {
    auto out = d.session->session.Run(Ort::RunOptions{nullptr}, in_names, inputs, 3, out_names, 2);
    float p = out[0].GetTensorData<float>()[0];
    const float* st = out[1].GetTensorData<float>();
    std::copy(st, st + d.state.size(), d.state.begin());
    return p;
  } catch (const Ort::Exception& e) {
    return Error(e.what()).context("voice activity model");
  }
}

Result<std::optional<float>> vad_push(VoiceDetector& d, const float* samples, std::size_t n) {
  d.buffer.insert(d.buffer.end(), samples, samples + n);
  std::optional<float> last;
  std::size_t at = 0;
  while (d.buffer.size() - at >= kVadChunk) {
    auto p = vad_score(d, d.buffer.data() + at);
    if (!p) {
      d.buffer.erase(d.buffer.begin(), d.buffer.begin() + at);
      return p.error();
    }
    last = p.value();
    at += kVadChunk;
  }
  d.buffer.erase(d.buffer.begin(), d.buffer.begin() + at);
  return last;
}

}  // namespace quenzar::audio
