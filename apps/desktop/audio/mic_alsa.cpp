// The ALSA input layer: devices by hint name, a device's input configuration and a capture stream on its own thread.
#include "apps/desktop/audio/mic_alsa.hpp"

#include "apps/desktop/audio/alsa_devices.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quenzar::audio {

namespace {

constexpr std::string_view kLogTarget = "quenzar_hud_lib::audio::mic";

Error alsa_error(int code, std::string what) { return Error(snd_strerror(code)).context(std::move(what)); }

struct FormatChoice {
  snd_pcm_format_t alsa;
  SampleFormat format;
};

constexpr FormatChoice kCapturable[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
};
constexpr FormatChoice kOtherFormats[] = {
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32}, {SND_PCM_FORMAT_S24_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},      {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32}, {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
};

snd_pcm_format_t to_alsa(SampleFormat f) {
  for (auto c : kCapturable)
    if (c.format == f) return c.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::F32 ? 4 : 2; }

// A reading of the clock and of what the device holds taken further apart than this was interrupted
// (the thread was preempted between them): it says little about when the block was captured.
constexpr auto kReadingSpread = std::chrono::milliseconds(2);

}  // namespace

Result<std::optional<std::string>> find_alsa_input(const std::string& requested) {
  // The same enumeration and test as the interface's device list, so every listed name opens.
  auto names = alsa_hint_names(DeviceDirection::Input);
  if (!names) return names.error();
  for (const std::string& name : names.value())
    if (name == requested && alsa_offers_configuration(name, DeviceDirection::Input))
      return std::optional<std::string>(name);
  return std::optional<std::string>();
}

Result<AlsaPcm> open_alsa_capture(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  if (int r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); r < 0)
    return alsa_error(r, fmt::format("alsa: open capture device '{}'", name));
  AlsaPcm out;
  out.pcm.reset(pcm);
  out.name = name;
  return out;
}

Result<InputConfig> default_input_config(AlsaPcm& pcm) {
  snd_pcm_t* p = pcm.pcm.get();
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (int r = snd_pcm_hw_params_any(p, hw); r < 0) return alsa_error(r, "alsa: default input configuration");
  InputConfig cfg;
  bool found = false;
  for (auto c : kCapturable) {
    if (snd_pcm_hw_params_test_format(p, hw, c.alsa) == 0) {
      cfg.format = c.format;
      found = true;
      break;
    }
  }
  if (!found) {
    for (auto c : kOtherFormats) {
      if (snd_pcm_hw_params_test_format(p, hw, c.alsa) == 0) {
        cfg.format = c.format;
        found = true;
        break;
      }
    }
  }
  if (!found) return Error("alsa: default input configuration: no known sample format");

  unsigned int min_ch = 0, max_ch = 0;
  snd_pcm_hw_params_get_channels_min(hw, &min_ch);
  snd_pcm_hw_params_get_channels_max(hw, &max_ch);
  cfg.channels = (min_ch <= 2 && 2 <= max_ch) ? 2 : min_ch;
  if (cfg.channels == 0) return Error("alsa: default input configuration: no channel count");

  if (snd_pcm_hw_params_test_rate(p, hw, 48000, 0) == 0) {
    cfg.rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(p, hw, 44100, 0) == 0) {
    cfg.rate = 44100;
  } else {
    unsigned int rate = 48000;
    int dir = 0;
    if (int r = snd_pcm_hw_params_set_rate_near(p, hw, &rate, &dir); r < 0)
      return alsa_error(r, "alsa: default input configuration");
    cfg.rate = rate;
  }
  return cfg;
}

Result<std::unique_ptr<AlsaInputStream>> AlsaInputStream::build(AlsaPcm pcm, InputConfig config,
                                                                InputCallbacks callbacks) {
  snd_pcm_t* p = pcm.pcm.get();
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  auto fail = [](int r, const char* what) { return alsa_error(r, fmt::format("alsa: {}", what)); };
  if (int r = snd_pcm_hw_params_any(p, hw); r < 0) return fail(r, "hardware parameters");
  if (int r = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED); r < 0) return fail(r, "access");
  if (int r = snd_pcm_hw_params_set_format(p, hw, to_alsa(config.format)); r < 0) return fail(r, "sample format");
  if (int r = snd_pcm_hw_params_set_channels(p, hw, config.channels); r < 0) return fail(r, "channels");
  unsigned int rate = config.rate;
  if (int r = snd_pcm_hw_params_set_rate(p, hw, rate, 0); r < 0) return fail(r, "sample rate");
  // 10 ms periods in a buffer of about 100 ms: small blocks for latency, room for a busy moment.
  unsigned int period_us = 10'000, buffer_us = 100'000;
  int dir = 0;
  snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, &dir);
  snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, &dir);
  if (int r = snd_pcm_hw_params(p, hw); r < 0) return fail(r, "apply hardware parameters");
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  auto stream = std::make_unique<AlsaInputStream>();
  stream->pcm_ = std::move(pcm);
  stream->config_ = config;
  stream->callbacks_ = std::move(callbacks);
  stream->period_ = period == 0 ? config.rate / 100 : period;
  return stream;
}

Status AlsaInputStream::start() {
  snd_pcm_t* p = pcm_.pcm.get();
  if (int r = snd_pcm_prepare(p); r < 0) return alsa_error(r, "alsa: prepare stream");
  if (int r = snd_pcm_start(p); r < 0) return alsa_error(r, "alsa: start stream");
  auto t = base::start_thread({"quenzar-alsa-in"}, [this](std::stop_token) { read_loop(); });
  if (!t) return t.error().context("alsa: start reader thread");
  reader_ = std::move(t.value());
  return Status(Ok{});
}

AlsaInputStream::~AlsaInputStream() {
  stop_ = true;
  reader_.join();
}

void AlsaInputStream::take_reading() {
  using Steady = std::chrono::steady_clock;
  if (!dates_) dates_.emplace(config_.rate);
  const auto before = Steady::now();
  const snd_pcm_sframes_t behind = snd_pcm_avail(pcm_.pcm.get());
  const auto after = Steady::now();
  if (behind >= 0 && (after - before <= kReadingSpread || !dates_->dated()))
    dates_->reading(before + (after - before) / 2, position_, behind);
  if (!dates_->dated()) dates_->reading(after, position_, 0);  // no reading yet: as it was read
  if (!first_reading_) first_reading_ = after;
}

void AlsaInputStream::hand_over_held() {
  for (auto& [mono, start] : held_)
    if (callbacks_.on_data) callbacks_.on_data(CapturedFrame{std::move(mono), dates_->date(start)});
  held_.clear();
}

// Overruns and suspends are recovered from: the frames lost meanwhile break the stream's count, so
// its dating starts afresh (blocks held until then keep the dates of the count they belong to).
int AlsaInputStream::recover(int code) {
  snd_pcm_t* p = pcm_.pcm.get();
  if (int r = snd_pcm_recover(p, code, 1); r < 0) return r;
  hand_over_held();
  position_ = 0;
  first_reading_.reset();
  if (dates_) dates_->restart();
  return snd_pcm_start(p);
}

void AlsaInputStream::read_loop() {
  snd_pcm_t* p = pcm_.pcm.get();
  const std::size_t frame_bytes = sample_bytes(config_.format) * config_.channels;
  std::vector<std::byte> block(period_ * frame_bytes);
  auto give_up = [&](int code) {
    std::string text = snd_strerror(code);
    log::error(kLogTarget, "{} stream error: {}", kDeviceLayerWord, text);
    if (callbacks_.on_error) callbacks_.on_error(std::move(text));
  };
  // Anything but an overrun or a suspend (a vanished device) ends the stream with an error, never
  // quietly.
  while (!stop_) {
    int w = snd_pcm_wait(p, 20);
    if (stop_) break;
    if (w < 0) {
      if (recover(w) < 0) return give_up(w);
      continue;
    }
    if (w == 0) {
      // A quiet poll descriptor does not prove the device is still there: ask for the position.
      snd_pcm_sframes_t avail = snd_pcm_avail_update(p);
      if (avail >= 0 || avail == -EAGAIN) continue;
      if (recover(static_cast<int>(avail)) < 0) return give_up(static_cast<int>(avail));
      continue;
    }
    for (;;) {
      snd_pcm_sframes_t n = snd_pcm_readi(p, block.data(), period_);
      if (n == -EAGAIN || n == 0) break;
      if (n < 0) {
        if (recover(static_cast<int>(n)) < 0) return give_up(static_cast<int>(n));
        break;
      }
      auto floats =
          samples_to_float(config_.format, std::span(block.data(), static_cast<std::size_t>(n) * frame_bytes));
      position_ += n;
      take_reading();
      held_.emplace_back(to_mono(floats, config_.channels), position_ - n);
      if (std::chrono::steady_clock::now() - *first_reading_ >= kStreamSettle) hand_over_held();
    }
  }
}

}  // namespace quenzar::audio
