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
#include <vector>

namespace quenzar::audio {

struct ActiveCapture {
  Sender<Unit> stop_tx;               // capacity 1
  Sender<nlohmann::json> control_tx;  // capacity 1
  WatchSender<std::string> token_tx;  // latest authorization token
  std::uint64_t generation = 0;
};

struct CaptureSlot {
  std::mutex mutex;
  std::optional<ActiveCapture> capture;
  // One entry per pipeline started, ready once it has finished (recording and meeting log
  // written, `stopped` sent). A capture taken out by `audio_stop` or replaced by a new start
  // still finishes after it left the slot; the exit step waits for every entry.
  std::vector<std::shared_future<void>> pipelines;
};

struct AudioState {
  std::shared_ptr<CaptureSlot> current_capture = std::make_shared<CaptureSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quenzar::audio
