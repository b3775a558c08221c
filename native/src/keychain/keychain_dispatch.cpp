#include "keychain_dispatch.hpp"

#include "frame/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <system_error>
#include <thread>

namespace quenzar::keychain {

namespace {
std::atomic<unsigned> on_pool{0};
}  // namespace

void run_blocking(std::function<void()> job) {
  if (on_pool.fetch_add(1) < kPoolShare) {
    boost::asio::post(addon::runtime::blocking_pool(), [job = std::move(job)] {
      job();
      on_pool.fetch_sub(1);
    });
    return;
  }
  on_pool.fetch_sub(1);
  try {
    std::thread(job).detach();
  } catch (const std::system_error&) {
    // No thread to be had: queue on the pool rather than lose the call.
    boost::asio::post(addon::runtime::blocking_pool(), std::move(job));
  }
}

}  // namespace quenzar::keychain
