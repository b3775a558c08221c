// A thread-safe function behind a gate the host's finalizer closes, so that a late call from a
// background thread is refused rather than made on a freed function.
#include "frame/threadsafe_call.hpp"

#include <cstring>
#include <mutex>

namespace quenzar::addon {

// Pairs a Node-API thread-safe function with a reference-counted gate that both sides keep alive.
// Creation gives the host its own heap-held reference to the gate as finalize data. Calls and the
// destructor hold the gate's lock shared while they use the function; the finalizer takes it
// exclusively to mark the gate closed.
NapiResult<std::shared_ptr<ThreadsafeCall>> ThreadsafeCall::create(napi_env env, napi_value js_callback,
                                                                   const char* resource_name, void* context,
                                                                   napi_threadsafe_function_call_js deliver,
                                                                   const char* name_failure,
                                                                   const char* create_failure) {
  napi_value name = nullptr;
  QZ_CHECK(check(api.napi_create_string_utf8(env, resource_name, std::strlen(resource_name), &name), name_failure));
  std::shared_ptr<ThreadsafeCall> handle(new ThreadsafeCall());
  auto* gate = new std::shared_ptr<Gate>(handle->gate_);
  // Queue size 0 sets no limit, and the thread count of 1 is the single hold the destructor gives
  // back.
  napi_status status = api.napi_create_threadsafe_function(env, js_callback, nullptr, name, 0, 1, gate, on_finalize,
                                                           context, deliver, &handle->tsfn_);
  if (status != napi_ok) {
    // The host has not taken the gate reference on failure, so it is freed here.
    delete gate;
    handle->tsfn_ = nullptr;
    return AddonError{status, create_failure};
  }
  return handle;
}

void ThreadsafeCall::on_finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::shared_ptr<Gate>> gate(static_cast<std::shared_ptr<Gate>*>(finalize_data));
  // Declared after `gate`, so it unlocks before what may be the last reference to the mutex is
  // dropped.
  std::unique_lock guard((*gate)->lock);
  (*gate)->closed = true;
}

bool ThreadsafeCall::call(void* data) {
  // Held until the Node-API call returns, so the gate cannot close between the test and the use.
  std::shared_lock guard(gate_->lock);
  if (gate_->closed || tsfn_ == nullptr) return false;
  return api.napi_call_threadsafe_function(tsfn_, data, napi_tsfn_nonblocking) == napi_ok;
}

ThreadsafeCall::~ThreadsafeCall() {
  std::shared_lock guard(gate_->lock);
  if (tsfn_ && !gate_->closed) api.napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

}  // namespace quenzar::addon
