#pragma once
// The audio device input layer over ALSA: input devices by their hint names, a device's default
// input configuration, and a capture stream that hands blocks to callbacks from a thread of its
// own. Only names that ALSA itself listed are ever opened.
#include "apps/desktop/audio/capture_thread.hpp"
#include "platform/base/result.hpp"
#include "apps/desktop/audio/mic_samples.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenzar::audio {

// The first listed input device (alsa_devices.hpp) named exactly `requested` (byte for byte);
// absent when there is none. The returned text is ALSA's own listed name.
Result<std::optional<std::string>> find_alsa_input(const std::string& requested);

struct InputConfig {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A capture PCM opened for reading its configuration and then streaming from it.
struct AlsaPcm {
  struct Close {
    void operator()(snd_pcm_t* p) const {
      if (p) snd_pcm_close(p);
    }
  };
  std::unique_ptr<snd_pcm_t, Close> pcm;
  std::string name;
};

Result<AlsaPcm> open_alsa_capture(const std::string& name);

// The configuration the device offers first: float, else signed 16-bit, else unsigned 16-bit
// (other formats are reported so the caller can refuse them); 2 channels when possible; 48 kHz,
// else 44.1 kHz, else the rate nearest 48 kHz.
Result<InputConfig> default_input_config(AlsaPcm& pcm);

struct InputCallbacks {
  std::function<void(CapturedFrame)> on_data;  // mono float block at the device rate; must not block
  std::function<void(std::string)> on_error;   // must not block
};

// A running capture stream. The reader thread converts each block to float, down-mixes it and
// calls on_data with it and when its first frame was captured: from the clock when the block was
// read, less what the device still held beyond it (snd_pcm_avail) and the block itself
// (StreamDates). The blocks of the stream's first kStreamSettle are handed over together, once
// the readings have had that long to see what was still on its way. When reading fails for good (the device is gone),
// it calls on_error and ends; it never ends silently on its own. Destroying the stream stops the thread and closes the
// PCM.
inline constexpr std::chrono::milliseconds kStreamSettle{100};

class AlsaInputStream {
 public:
  AlsaInputStream() = default;
  AlsaInputStream(AlsaInputStream&&) = delete;
  ~AlsaInputStream();

  // Applies the configuration (the device's failure text on error).
  static Result<std::unique_ptr<AlsaInputStream>> build(AlsaPcm pcm, InputConfig config, InputCallbacks callbacks);
  // Prepares and starts the PCM and the reader thread.
  Status start();

 private:
  void read_loop();
  void take_reading();
  void hand_over_held();
  int recover(int code);
  AlsaPcm pcm_;
  InputConfig config_;
  InputCallbacks callbacks_;
  snd_pcm_uframes_t period_ = 0;
  std::optional<StreamDates> dates_;  // made at the start, begun again after an overrun
  std::int64_t position_ = 0;         // frames read since the stream (re)started
  // A (re)started stream's blocks, by their first frame's place, held until its readings span
  // kStreamSettle: the first readings miss what is still on its way and date the stream late.
  std::vector<std::pair<std::vector<float>, std::int64_t>> held_;
  std::optional<std::chrono::steady_clock::time_point> first_reading_;
  std::atomic<bool> stop_{false};
  base::Thread reader_;
};

// The word that names this device layer in stream-error lines.
inline constexpr std::string_view kDeviceLayerWord = "ALSA";

}  // namespace quenzar::audio
