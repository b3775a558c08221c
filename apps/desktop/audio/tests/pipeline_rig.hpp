#pragma once
// A rig for whole-capture tests: the loopback fake relay (node), synthetic capture threads and
// an event collector.
#include "apps/desktop/audio/audio_services.hpp"
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/tests/audio_fixtures.hpp"
#include "tests/rigs/node_child.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quenzar::audio::testing {

// The fake relay records binary frames as Base64 text; this turns them back into bytes.
inline std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class FakeRelay {
 public:
  FakeRelay(const TempDir& dir, const std::string& mode, const std::string& replies = "[]")
      : record_(dir.path / ("relay-" + std::to_string(counter()++) + ".jsonl")),
        node_({"node", QUENZAR_FAKE_RELAY_JS, record_.string(), mode, replies}, QUENZAR_NODE_MODULES) {
    const std::string& line = node_.first_line();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake relay did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/stream") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<nlohmann::json> records() const { return test::read_json_lines(record_); }
  // True once every connection the fake accepted has ended and its end is recorded (within
  // `limit`). The fake records a connection's end after the last frame it received on it, so
  // from then on the record is whole; "stopped" from the program is not enough, as the program
  // waits for the close handshake a bounded time only and the fake may still be reading.
  bool all_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t opened = 0, closed = 0;
      for (auto& r : records()) {
        if (r["type"] == "upgrade") ++opened;
        if (r["type"] == "close") ++closed;
      }
      if (opened > 0 && closed == opened) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Records of one kind ("text", "binary", "upgrade", ...), optionally of one connection.
  std::vector<nlohmann::json> of(const std::string& type, int conn = 0) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r["type"] == type && (conn == 0 || r["conn"] == conn)) out.push_back(r);
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path record_;
  test::NodeChild node_;
  int port_ = 0;
};

class EventLog {
 public:
  EmitEvent emitter() {
    return [this](const AudioEvent& e) {
      std::lock_guard lock(m_);
      events_.push_back(audio_event_json(e));
      cv_.notify_all();
    };
  }
  // Waits until an event whose JSON contains `needle` has been emitted.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_)
        if (e.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Events other than levels, in order.
  std::vector<std::string> notable() {
    std::vector<std::string> out;
    for (auto& e : all())
      if (e.find(R"("kind":"levels")") == std::string::npos) out.push_back(e);
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A capture thread that plays `samples` over and over in 20 ms frames until stopped. Its frames
// are dated by its own sample clock from its start, whether it keeps the wall clock's pace or goes
// as fast as the pipeline takes them.
inline Result<CaptureThread> play_thread(const std::string& name, std::shared_ptr<const std::vector<float>> samples,
                                         Sender<CapturedFrame> frames, std::optional<Sender<MicEvent>> events,
                                         bool realtime) {
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto rx = std::make_shared<Receiver<Unit>>(std::move(stop_rx));
  auto body = [=, frames = std::move(frames), events = std::move(events)](std::stop_token) mutable {
    if (events) events->send(MicOpened{MicPath::Alsa});
    std::size_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (std::int64_t n = 0; rx->try_recv().status == RecvStatus::Empty; ++n) {
      CapturedFrame frame{Samples(320), start + std::chrono::milliseconds(20) * n};
      for (auto& v : frame.samples) {
        v = samples->empty() ? 0.0f : (*samples)[at % samples->size()];
        ++at;
      }
      // Blocks while the pipeline is behind; a stop still ends the thread (the channel closes).
      while (frames.offer(frame) == OfferResult::Full) {
        if (rx->try_recv().status != RecvStatus::Empty) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (frames.is_closed()) return;
      if (realtime) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    }
  };
  auto h = quenzar::base::start_thread(capture_thread_options(name), std::move(body));
  if (!h) return h.error();
  return CaptureThread{std::move(stop_tx), std::move(h.value())};
}

// A device as the capture sees one: every 20 ms of wall clock it captures the frame of `signal`
// that belongs to that moment (sample n of the capture is signal[n % size], n counted from
// `epoch`) and dates it by that moment; a frame that finds the channel full is lost, as a device
// overruns. While paused it captures nothing; when it resumes it goes on with the frame of the new
// moment. While its thread is late it hands over nothing, then everything it captured meanwhile,
// one frame every 2 ms, as a thread catching up does. At a failure it reports a stream error and
// its thread ends (a thread started after that moment does not fail there).
struct ClockDevice {
  std::shared_ptr<const std::vector<float>> signal;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  struct Span {
    std::chrono::milliseconds at, length;  // since the epoch
  };
  std::vector<Span> pauses{};
  std::vector<Span> late{};
  std::vector<std::chrono::milliseconds> failures{};  // since the epoch
  // Frames handed to the channel and frames lost to a full one, across every thread of the device.
  std::shared_ptr<std::atomic<std::uint64_t>> delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> overrun = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The number (since the epoch) of the device's first frame, once it has one.
  std::shared_ptr<std::atomic<std::int64_t>> first = std::make_shared<std::atomic<std::int64_t>>(-1);

  // When the device delivered its first frame; the epoch before that.
  std::chrono::steady_clock::time_point started() const {
    return epoch + std::chrono::milliseconds(20) * std::max<std::int64_t>(*first, 0);
  }

  static bool within(const std::vector<Span>& spans, std::chrono::steady_clock::duration since_epoch) {
    for (const auto& p : spans)
      if (since_epoch >= p.at && since_epoch < p.at + p.length) return true;
    return false;
  }
  bool paused(std::chrono::steady_clock::duration since_epoch) const { return within(pauses, since_epoch); }
};

inline Result<CaptureThread> clock_thread(const std::string& name, ClockDevice device, Sender<CapturedFrame> frames,
                                          std::optional<Sender<MicEvent>> events) {
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto rx = std::make_shared<Receiver<Unit>>(std::move(stop_rx));
  auto body = [=, frames = std::move(frames), events = std::move(events)](std::stop_token) mutable {
    using namespace std::chrono;
    if (events) events->send(MicOpened{MicPath::Alsa});
    const auto frame_length = milliseconds(20);
    const auto started = steady_clock::now() - device.epoch;
    auto next = started / frame_length;
    while (rx->try_recv().status == RecvStatus::Empty && !frames.is_closed()) {
      const auto since = steady_clock::now() - device.epoch;
      if (ClockDevice::within(device.late, since)) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      const auto due = since / frame_length;
      for (bool caught_up = true; next < due; ++next) {
        if (!caught_up) std::this_thread::sleep_for(milliseconds(2));
        for (const auto f : device.failures) {
          if (events && started < f && f <= next * frame_length) {
            events->send(MicFailed{"stream error: the device went away", false});
            return;
          }
        }
        if (device.paused(next * frame_length)) continue;
        std::int64_t none = -1;
        device.first->compare_exchange_strong(none, next);
        CapturedFrame frame{Samples(320), device.epoch + next * frame_length};
        const auto first = static_cast<std::size_t>(next) * 320;
        for (std::size_t i = 0; i < frame.samples.size(); ++i)
          frame.samples[i] = (*device.signal)[(first + i) % device.signal->size()];
        if (frames.offer(std::move(frame)) == OfferResult::Sent) {
          ++*device.delivered;
        } else {
          ++*device.overrun;
        }
        caught_up = false;
      }
      std::this_thread::sleep_until(device.epoch + (next + 1) * frame_length);
    }
  };
  auto h = quenzar::base::start_thread(capture_thread_options(name), std::move(body));
  if (!h) return h.error();
  return CaptureThread{std::move(stop_tx), std::move(h.value())};
}

// Services whose two devices follow the wall clock (ClockDevice), both from the same epoch.
inline std::shared_ptr<AudioServices> clock_services(EventLog& events, const TempDir& dir, const ClockDevice& mic,
                                                     const ClockDevice& loop) {
  auto s = std::make_shared<AudioServices>();
  s->blocking = blocking_executor();
  s->emit = events.emitter();
  s->probe_route = [] { return RouteProbe{std::string("spk.monitor"), OutputRoute::Headphones}; };
  s->pulse_reachable = [] { return true; };
  s->spawn_mic = [mic](const std::string& id, Sender<CapturedFrame> frames, Sender<MicEvent> ev,
                       std::optional<std::string>, MicPath) {
    return clock_thread(capture_thread_name("quenzar-mic-", id), mic, std::move(frames), std::move(ev));
  };
  s->spawn_loopback = [loop](const std::string& id, Sender<CapturedFrame> frames, std::optional<std::string>) {
    return clock_thread(capture_thread_name("quenzar-loopback-", id), loop, std::move(frames), std::nullopt);
  };
  s->log_dir = [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); };
  return s;
}

struct ServicesOptions {
  std::shared_ptr<const std::vector<float>> mic = std::make_shared<std::vector<float>>(tone(16000, -20.0f, 440.0f));
  std::shared_ptr<const std::vector<float>> loop = std::make_shared<std::vector<float>>(tone(16000, -50.0f, 300.0f));
  bool realtime = true;
  OutputRoute route = OutputRoute::Headphones;
};

inline std::shared_ptr<AudioServices> make_services(EventLog& events, const TempDir& dir, ServicesOptions o = {}) {
  auto s = std::make_shared<AudioServices>();
  s->blocking = blocking_executor();
  s->emit = events.emitter();
  s->probe_route = [route = o.route] { return RouteProbe{std::string("spk.monitor"), route}; };
  s->pulse_reachable = [] { return true; };
  s->spawn_mic = [o](const std::string& id, Sender<CapturedFrame> frames, Sender<MicEvent> ev,
                     std::optional<std::string>, MicPath) {
    return play_thread(capture_thread_name("quenzar-mic-", id), o.mic, std::move(frames), std::move(ev), o.realtime);
  };
  s->spawn_loopback = [o](const std::string& id, Sender<CapturedFrame> frames, std::optional<std::string>) {
    return play_thread(capture_thread_name("quenzar-loopback-", id), o.loop, std::move(frames), std::nullopt,
                       o.realtime);
  };
  s->log_dir = [d = (dir.path / "logs").string()] { return std::optional<std::string>(d); };
  s->limits.backoff_unit = std::chrono::milliseconds(50);
  return s;
}

// A capture that streams into `relay` and records to `recording`.
inline CaptureConfig relay_capture_config(const FakeRelay& relay, std::string session_id,
                                          const std::filesystem::path& recording) {
  CaptureConfig c;
  c.server_url = relay.url();
  c.auth_token = "tok";
  c.session_id = std::move(session_id);
  c.record_output_path = recording.string();
  return c;
}

// Starts a capture on `pool` as the command does and waits for its answer.
inline Status start_capture(boost::asio::thread_pool& pool, std::shared_ptr<AudioState> state, CaptureConfig config,
                            std::shared_ptr<const AudioServices> services) {
  return boost::asio::co_spawn(
             pool, audio_start(std::move(state), std::move(config), std::move(services), pool.get_executor()),
             boost::asio::use_future)
      .get();
}

// Stops the capture, if any, and waits until the command has answered.
inline void stop_capture(boost::asio::thread_pool& pool, std::shared_ptr<AudioState> state) {
  boost::asio::co_spawn(pool, audio_stop(std::move(state), pool.get_executor()), boost::asio::use_future).get();
}

}  // namespace quenzar::audio::testing
