#pragma once
// A Node-API thread-safe function that background threads use to hand data to the JavaScript thread,
// safe against the host finalizing it first (a worker thread terminated, its environment torn down).
// Errors: create() fails with the status of the failing Node-API call and the message given for it. Threading: create()
// on the JavaScript thread; call() from any thread; the last owner's release may happen on any thread.
#include "frame/addon_error.hpp"

#include <memory>
#include <shared_mutex>

namespace quenzar::addon {

class ThreadsafeCall {
 public:
  // `js_callback` may be null (the delivery step then does all the work); `context` is handed to
  // `deliver` with every item. Stays referenced, keeping the host's event loop alive, until released.
  static NapiResult<std::shared_ptr<ThreadsafeCall>> create(napi_env env, napi_value js_callback,
                                                            const char* resource_name, void* context,
                                                            napi_threadsafe_function_call_js deliver,
                                                            const char* name_failure, const char* create_failure);

  // Queues `data` for `deliver` without waiting. False when the function is closed or refuses it: the
  // caller still owns `data`.
  bool call(void* data);

  // Releases the function unless the host has finalized it already; the host then delivers what is
  // queued and finalizes it.
  ~ThreadsafeCall();

  ThreadsafeCall(const ThreadsafeCall&) = delete;
  ThreadsafeCall& operator=(const ThreadsafeCall&) = delete;

 private:
  // Shared with the host's finalizer, which never holds the ThreadsafeCall itself: the finalizer waits
  // here for a call or a release in progress (even one made by the last owner's destructor) to end,
  // and once it has closed the gate the function, about to be freed, is never touched again.
  struct Gate {
    std::shared_mutex lock;
    bool closed = false;
  };

  ThreadsafeCall() = default;
  static void on_finalize(napi_env, void* finalize_data, void*);

  napi_threadsafe_function tsfn_ = nullptr;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace quenzar::addon
