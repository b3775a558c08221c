#pragma once
// The one shared state of the audio subsystem: the running capture (if any) and the counter
// that numbers captures. The mutex is only ever held to take, put back, replace or compare.
#include "apps/desktop/audio/channel.hpp"
#include "apps/desktop/audio/watch.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenzar::audio {

struct ActiveCapture {
  Sender<Unit> stop_tx;               // capacity 1
  Sender<nlohmann::json> control_tx;  // capacity 1
  WatchSender<std::string> token_tx;  // latest authorization token
  std::uint64_t generation = 0;
  // Ready once the pipeline has finished (recording and meeting log written, `stopped` sent).
  std::shared_future<void> finished;
};

struct CaptureSlot {
  std::mutex mutex;
  std::optional<ActiveCapture> capture;
};

struct AudioState {
  std::shared_ptr<CaptureSlot> current_capture = std::make_shared<CaptureSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quenzar::audio
