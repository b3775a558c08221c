// Starting, stopping and steering a capture: the bodies of audio_start, audio_stop and audio_send_control.
#include "apps/desktop/audio/commands.hpp"

#include "apps/desktop/audio/channel_async.hpp"
#include "apps/desktop/audio/pipeline.hpp"
#include "apps/desktop/audio/relay_request.hpp"
#include "apps/desktop/audio/task_failure.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenzar::audio {

namespace net = boost::asio;

namespace {
std::optional<ActiveCapture> take(AudioState& state) {
  std::lock_guard lock(state.current_capture->mutex);
  std::optional<ActiveCapture> out = std::move(state.current_capture->capture);
  // A moved-from optional still holds a value, so without the reset the slot would go on looking
  // occupied.
  state.current_capture->capture.reset();
  return out;
}
}  // namespace

net::awaitable<Status> audio_start(std::shared_ptr<AudioState> state, CaptureConfig config,
                                   std::shared_ptr<const AudioServices> services, net::any_io_executor executor) {
  // The old capture is stopped before the new request is built, so a start that then fails leaves
  // no capture running.
  if (auto previous = take(*state)) {
    log::warn(kAudioLogTarget, "audio_start called while a capture was running — replacing");
    co_await async_send(previous->stop_tx, Unit{}, executor);
    // The send returns once the stop is queued, not when the old pipeline has ended; the pause
    // gives it a moment to wind down but doesn't wait for its end.
    net::steady_timer pause(executor, std::chrono::milliseconds(150));
    co_await pause.async_wait(net::use_awaitable);
  }
  log::info(kAudioLogTarget, "audio_start requested: session={} server_url={} mic_device={}", config.session_id,
            config.server_url, debug_optional(config.mic_device));

  auto request = build_relay_request(config, config.auth_token);
  if (!request) co_return request.error();

  // The connection and the pipeline share this strand, so their handlers never run at the same
  // time on a pool with several threads.
  net::any_io_executor strand = net::make_strand(executor);
  auto connected = co_await net::co_spawn(
      strand, websocket::connect(strand, std::move(request->upgrade), services->limits.connect), net::use_awaitable);
  if (!connected) co_return Error("audio service unavailable: " + connected.error().full());

  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  auto [control_tx, control_rx] = make_bounded<nlohmann::json>(1);
  // The token is copied here because config is moved into the pipeline below.
  auto [token_tx, token_rx] = make_watch<std::string>(config.auth_token);
  const std::uint64_t generation = state->generation->fetch_add(1) + 1;
  auto finished = std::make_shared<std::promise<void>>();
  {
    // Another start may have filled the slot while this one was connecting. Declared before the
    // lock, the displaced capture is destroyed after the mutex is released, so its senders close
    // outside it.
    std::optional<ActiveCapture> replaced;
    std::lock_guard lock(state->current_capture->mutex);
    replaced = std::move(state->current_capture->capture);
    state->current_capture->capture =
        ActiveCapture{std::move(stop_tx), std::move(control_tx), std::move(token_tx), generation};
    auto& pipelines = state->current_capture->pipelines;
    // A zero wait only polls: finished pipelines leave the list, which would otherwise grow with
    // every start.
    std::erase_if(pipelines, [](const std::shared_future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // Added under the same lock as the capture, so whoever finds the capture in the slot also
    // finds its pipeline to wait for.
    pipelines.push_back(finished->get_future().share());
  }
  // Emitted before the pipeline is spawned, so it precedes any event the pipeline sends.
  emit(*services, ev::Started{});
  net::co_spawn(strand,
                run_pipeline(services, std::move(config), std::move(connected.value()),
                             CaptureChannels{std::move(stop_rx), std::move(control_rx), std::move(token_rx)},
                             state->current_capture, generation, strand, finished),
                LogEscapedException{"pipeline"});
  co_return Ok{};
}

net::awaitable<void> audio_stop(std::shared_ptr<AudioState> state, net::any_io_executor executor) {
  auto capture = take(*state);
  if (!capture) co_return;
  co_await async_send(capture->stop_tx, Unit{}, executor);
}

net::awaitable<void> audio_send_control(std::shared_ptr<AudioState> state, nlohmann::json message,
                                        net::any_io_executor executor) {
  // A copy of the sender, so the capture stays in the slot (and stoppable) while this waits.
  Sender<nlohmann::json> control;
  {
    // The lock ends before the co_await below; a suspended coroutine may resume on another thread,
    // which must not unlock this mutex.
    std::lock_guard lock(state->current_capture->mutex);
    if (state->current_capture->capture) control = state->current_capture->capture->control_tx;
  }
  if (!control) {
    log::warn(kAudioLogTarget, "Audio pipeline not active");
    co_return;
  }
  if (!co_await async_send(control, std::move(message), executor))
    log::error(kAudioLogTarget, "Failed to send control message: {}", "SendError { .. }");
}

bool stop_capture_and_wait(AudioState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A plain offer, since this function is no coroutine and cannot park. take() has released the
  // mutex by the time it is locked again below.
  if (auto capture = take(state)) capture->stop_tx.offer(Unit{});
  std::vector<std::shared_future<void>> pipelines;
  {
    std::lock_guard lock(state.current_capture->mutex);
    // Waiting on a copy leaves the mutex free for the pipelines and other commands.
    pipelines = state.current_capture->pipelines;
  }
  bool all = true;
  // One deadline covers them all: with a limit of 2000 ms, a first pipeline that takes 1500 leaves
  // 500 for the rest. Once it has passed, the remaining ones are only polled. An empty list gives
  // true.
  for (const auto& finished : pipelines) all &= finished.wait_until(deadline) == std::future_status::ready;
  return all;
}

void audio_update_token(AudioState& state, const std::string& token) {
  // A blank token leaves the current one in place; with no capture running, a new token is
  // dropped.
  if (is_blank(token)) return;
  std::lock_guard lock(state.current_capture->mutex);
  if (state.current_capture->capture) state.current_capture->capture->token_tx.send_replace(token);
}

}  // namespace quenzar::audio
