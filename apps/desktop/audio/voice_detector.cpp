// The voice detector: the speech model's shared session and each capture's own recurrent state.
#include "apps/desktop/audio/voice_detector.hpp"

#include "apps/desktop/audio/relay_reader.hpp"
#include "platform/log/log.hpp"

#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <optional>

// The build's copy of the model and the build tree, for programs that run from the build tree.
#ifndef QUENZAR_VAD_MODEL_PATH
#define QUENZAR_VAD_MODEL_PATH ""
#endif
#ifndef QUENZAR_BUILD_TREE
#define QUENZAR_BUILD_TREE ""
#endif

namespace quenzar::audio {

// Members are destroyed in reverse order, so `session` goes before the `env` it was built on; keep
// `env` declared first. The session starts out null and is filled in by `vad_session`, and each
// detector's shared pointer keeps the whole set alive.
struct VadSession {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "quenzar-vad"};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

namespace fs = std::filesystem;

namespace {
// Guards both globals below. `vad_session` holds it for the whole load, so callers racing on first
// use wait and then share one session.
std::mutex g_mutex;
std::optional<std::string> g_model_path;
std::shared_ptr<VadSession> g_session;

// Compares whole path components, not characters: /a/build contains /a/build/bin/x but not
// /a/build2/x.
bool is_inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const auto f = fs::weakly_canonical(file, ec);
  auto d = fs::weakly_canonical(folder, ec);
  if (ec || d.empty()) return false;
  if (!d.has_filename()) d = d.parent_path();  // "build/" names the same folder as "build"
  return std::mismatch(d.begin(), d.end(), f.begin(), f.end()).first == d.end();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The file the runtime library was loaded from, for the log: which copy a program uses is the
// first question when an installation misbehaves.
std::string runtime_library_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr) return "unknown";
  return info.dli_fname;
}
}  // namespace

fs::path find_vad_model(const fs::path& executable, const fs::path& build_tree, const fs::path& build_model) {
  // The ".." is folded textually: /opt/q/bin/app looks in /opt/q/share/quenzar.
  const fs::path installed = (executable.parent_path() / ".." / "share" / "quenzar" / kVadModelFile).lexically_normal();
  if (is_file(installed)) return installed;
  if (!build_tree.empty() && !build_model.empty() && is_inside(executable, build_tree) && is_file(build_model))
    return build_model;
  return installed;
}

// Has no effect once a session exists, because `vad_session` returns that session before it looks
// at the path.
void set_vad_model_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_model_path = std::move(path);
}

Result<std::shared_ptr<VadSession>> vad_session() {
  std::lock_guard lock(g_mutex);
  if (g_session) return g_session;
  if (!g_model_path) {
    std::error_code ec;
    // The link names the real binary, so a program started through a symlink still searches beside
    // its actual location.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("cannot read /proc/self/exe: " + ec.message()).context("find voice activity model");
    g_model_path = find_vad_model(exe, QUENZAR_BUILD_TREE, QUENZAR_VAD_MODEL_PATH).string();
  }
  // The runtime's own message for a missing file does not say which file; this one does.
  if (!is_file(*g_model_path)) return Error("no model file at " + *g_model_path).context("load voice activity model");
  try {
    // Built in a local and published only after the model has loaded: an exception leaves
    // `g_session` empty, and the next call tries again with the path already chosen.
    auto s = std::make_shared<VadSession>();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    s->session = Ort::Session(s->env, g_model_path->c_str(), options);
    g_session = std::move(s);
    log::info(kAudioLogTarget, "voice activity model loaded: {} (ONNX Runtime {} from {})", *g_model_path,
              Ort::GetVersionString(), runtime_library_file());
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

// The model sees 64 + 512 = 576 samples: the previous chunk's tail, then this chunk. State and
// context carry over between calls, so chunks must arrive in stream order and one detector must
// not be scored from two threads at once.
Result<float> vad_score(VoiceDetector& d, const float* chunk) {
  std::array<float, 64 + kVadChunk> input;
  std::copy(d.context.begin(), d.context.end(), input.begin());
  std::copy(chunk, chunk + kVadChunk, input.begin() + 64);
  // Must follow the copy of the old context into `input`; done earlier, the chunk would be
  // preceded by its own tail.
  std::copy(chunk + kVadChunk - 64, chunk + kVadChunk, d.context.begin());
  std::int64_t sr = 16000;
  const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(input.size())};
  const std::int64_t state_shape[] = {2, 1, 128};
  auto& mem = d.session->memory;
  // These tensors borrow the buffers instead of copying them, so `input`, `sr` and `d.state` must
  // stay in place until `Run` returns. Their order must match `in_names`.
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
    // `st` points into memory owned by `out`, so the 256 new state values are copied before it
    // goes out of scope.
    std::copy(st, st + d.state.size(), d.state.begin());
    return p;
  } catch (const Ort::Exception& e) {
    return Error(e.what()).context("voice activity model");
  }
}

// With 300 samples waiting, pushing 1000 makes 1300: chunks at 0 and 512 are scored, the second
// one's probability is returned and 276 samples stay for the next call.
Result<std::optional<float>> vad_push(VoiceDetector& d, const float* samples, std::size_t n) {
  d.buffer.insert(d.buffer.end(), samples, samples + n);
  std::optional<float> last;
  std::size_t at = 0;
  while (d.buffer.size() - at >= kVadChunk) {
    auto p = vad_score(d, d.buffer.data() + at);
    if (!p) {
      // Chunks scored before the error are removed, so that they are not run through the recurrent
      // state twice.
      d.buffer.erase(d.buffer.begin(), d.buffer.begin() + at);
      return p.error();
    }
    last = p.value();
    at += kVadChunk;
  }
  // One erase after the loop moves the remainder once, rather than once per chunk.
  d.buffer.erase(d.buffer.begin(), d.buffer.begin() + at);
  return last;
}

}  // namespace quenzar::audio
