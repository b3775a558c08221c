// Runs secret-store conversations on the runtime's blocking pool up to their share, then on threads
// of their own; a call still queued at its start-by moment runs its expiry instead.
#include "keychain/keychain_dispatch.hpp"

#include "frame/runtime.hpp"
#include "platform/base/thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace quenzar::keychain {

namespace {

// One call: the conversation and what replaces it when it cannot start in time. Exactly one of the two runs.
struct Call {
  std::function<void()> job;
  std::chrono::steady_clock::time_point start_by;
  std::function<void()> expired;
};
using CallPtr = std::shared_ptr<Call>;

struct Dispatch {
  std::mutex lock;
  std::deque<CallPtr> waiting;
  unsigned running = 0;  // conversations holding a thread
  unsigned on_pool = 0;  // of which on the shared blocking pool
};

// Never destroyed: conversation threads may still be running while the process exits.
Dispatch& dispatch() {
  static auto* state = new Dispatch;
  return *state;
}

void run_or_expire(const CallPtr& call) {
  if (std::chrono::steady_clock::now() >= call->start_by) {
    call->expired();
  } else {
    call->job();
  }
}

// Runs `call`, then every call queued meanwhile, on this thread; gives the slot back when none waits.
void drain(CallPtr call, bool on_pool) {
  Dispatch& d = dispatch();
  for (;;) {
    run_or_expire(call);
    call.reset();
    std::lock_guard guard(d.lock);
    if (d.waiting.empty()) {
      --d.running;
      if (on_pool) --d.on_pool;
      return;
    }
    call = std::move(d.waiting.front());
    d.waiting.pop_front();
  }
}

// Takes a call that is still waiting at its moment out of the queue and ends it there. A call that has
// left the queue by then is running, or has run: nothing to do.
void expire_when_due(const CallPtr& call) {
  auto timer = std::make_shared<boost::asio::steady_timer>(addon::runtime::io(), call->start_by);
  std::weak_ptr<Call> weak = call;
  timer->async_wait([timer, weak](const boost::system::error_code&) {
    CallPtr due = weak.lock();
    if (!due) return;
    {
      Dispatch& d = dispatch();
      std::lock_guard guard(d.lock);
      auto found = std::find(d.waiting.begin(), d.waiting.end(), due);
      if (found == d.waiting.end()) return;
      d.waiting.erase(found);
    }
    due->expired();
  });
}

}  // namespace

void run_blocking(std::function<void()> job, std::chrono::steady_clock::time_point start_by,
                  std::function<void()> expired) {
  Dispatch& d = dispatch();
  auto call = std::make_shared<Call>(Call{std::move(job), start_by, std::move(expired)});
  bool on_pool = false;
  {
    std::lock_guard guard(d.lock);
    if (d.running >= kMaxConversations) {
      d.waiting.push_back(call);
      expire_when_due(call);
      return;
    }
    ++d.running;
    on_pool = d.on_pool < kPoolShare;
    if (on_pool) ++d.on_pool;
  }
  auto& pool = addon::runtime::blocking_pool();
  if (on_pool) {
    boost::asio::post(pool, [call] { drain(call, true); });
    return;
  }
  // Nobody joins it: a conversation waits on the bus within its own bounds, and the process may end
  // while one is still running.
  if (!base::start_outliving_thread({"keychain-call", base::kPlainThreadStack}, [call] { drain(call, false); })) {
    // No thread to be had: the pool takes the conversation (it still counts as one of its own threads).
    boost::asio::post(pool, [call] { drain(call, false); });
  }
}

}  // namespace quenzar::keychain
