#include "keychain_dispatch.hpp"

#include "frame/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenzar::keychain {

namespace {

using Job = std::shared_ptr<std::function<void()>>;

struct Dispatch {
  std::mutex lock;
  std::deque<Job> waiting;
  unsigned running = 0;  // conversations holding a thread
  unsigned on_pool = 0;  // of which on the shared blocking pool
};

// Never destroyed: conversation threads may still be running while the process exits.
Dispatch& dispatch() {
  static auto* state = new Dispatch;
  return *state;
}

// Runs `job`, then every conversation queued meanwhile, on this thread; gives the slot back when none waits.
void drain(Job job, bool on_pool) {
  Dispatch& d = dispatch();
  for (;;) {
    (*job)();
    job.reset();
    std::lock_guard guard(d.lock);
    if (d.waiting.empty()) {
      --d.running;
      if (on_pool) --d.on_pool;
      return;
    }
    job = std::move(d.waiting.front());
    d.waiting.pop_front();
  }
}

}  // namespace

void run_blocking(std::function<void()> work) {
  Dispatch& d = dispatch();
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  bool on_pool = false;
  {
    std::lock_guard guard(d.lock);
    if (d.running >= kMaxConversations) {
      d.waiting.push_back(std::move(job));
      return;
    }
    ++d.running;
    on_pool = d.on_pool < kPoolShare;
    if (on_pool) ++d.on_pool;
  }
  auto& pool = addon::runtime::blocking_pool();
  if (on_pool) {
    boost::asio::post(pool, [job] { drain(job, true); });
    return;
  }
  try {
    std::thread([job] { drain(job, false); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the pool takes the conversation (it still counts as one of its own threads).
    boost::asio::post(pool, [job] { drain(job, false); });
  }
}

}  // namespace quenzar::keychain
