/*
 * Spawns each command on a two-thread pool and blocks the caller on its future, which also
 * rethrows an exception that leaves the coroutine. Callers must stay off that pool: two of them
 * waiting there would hold both threads and leave none for the coroutines.
 */
#include "command_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quenzar::audio {

namespace net = boost::asio;

net::any_io_executor audio_executor() {
  // Never destroyed: captures may still be finishing while the process exits.
  static auto* pool = new net::thread_pool(2);
  return pool->get_executor();
}

Status run_audio_start(std::shared_ptr<AudioState> state, CaptureConfig config,
                       std::shared_ptr<const AudioServices> services) {
  // The command gets the same executor, so what it starts stays here.
  auto ex = audio_executor();
  return net::co_spawn(ex, audio_start(std::move(state), std::move(config), std::move(services), ex), net::use_future)
      .get();
}

void run_audio_stop(std::shared_ptr<AudioState> state) {
  auto ex = audio_executor();
  net::co_spawn(ex, audio_stop(std::move(state), ex), net::use_future).get();
}

void run_audio_send_control(std::shared_ptr<AudioState> state, nlohmann::json message) {
  auto ex = audio_executor();
  net::co_spawn(ex, audio_send_control(std::move(state), std::move(message), ex), net::use_future).get();
}

}  // namespace quenzar::audio
