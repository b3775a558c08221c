#include "relay_callback.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quenzar::addon {

namespace {

// Shared by the session (through its sink) and, weakly, by the thread-finalize callback.
struct CallbackHandle {
  napi_threadsafe_function tsfn = nullptr;
  std::shared_mutex lock;
  bool closed = false;  // the host has finalized the function (e.g. its environment is going away)

  ~CallbackHandle() {
    std::shared_lock guard(lock);
    if (tsfn && !closed) api.napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }
};

void on_thread_finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::weak_ptr<CallbackHandle>> weak(static_cast<std::weak_ptr<CallbackHandle>*>(finalize_data));
  if (auto handle = weak->lock()) {
    std::unique_lock guard(handle->lock);
    handle->closed = true;
  }
}

void call_into_js(napi_env env, napi_value js_callback, void*, void* data) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  if (!env || !text || !js_callback) return;
  napi_value argument = nullptr;
  napi_value receiver = nullptr;
  if (api.napi_create_string_utf8(env, text->data(), text->size(), &argument) != napi_ok) return;
  api.napi_get_undefined(env, &receiver);
  napi_status status = api.napi_call_function(env, receiver, js_callback, 1, &argument, nullptr);
  bool pending = false;
  api.napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception = nullptr;
    if (api.napi_get_and_clear_last_exception(env, &exception) == napi_ok) api.napi_fatal_exception(env, exception);
  } else if (status != napi_ok) {
    if (napi_value error = make_js_error(env, AddonError{status, "Call JavaScript callback failed in threadsafe function"}))
      api.napi_fatal_exception(env, error);
  }
}

}  // namespace

NapiResult<relay::EventSink> make_relay_callback(napi_env env, napi_value callback) {
  napi_value resource_name = nullptr;
  constexpr std::string_view name = "quenzar_audio.SttRelay.events";
  QZ_CHECK(check(api.napi_create_string_utf8(env, name.data(), name.size(), &resource_name),
                 "Create string utf8 in ThreadsafeFunction::create failed"));
  auto handle = std::make_shared<CallbackHandle>();
  auto* weak = new std::weak_ptr<CallbackHandle>(handle);
  napi_status status = api.napi_create_threadsafe_function(env, callback, nullptr, resource_name, 0, 1, weak,
                                                           on_thread_finalize, nullptr, call_into_js, &handle->tsfn);
  if (status != napi_ok) {
    delete weak;
    handle->tsfn = nullptr;
    return AddonError{status, "Create threadsafe function in ThreadsafeFunction::create failed"};
  }
  return relay::EventSink([handle](std::string text) {
    std::shared_lock guard(handle->lock);
    if (handle->closed) return;
    auto* queued = new std::string(std::move(text));
    if (api.napi_call_threadsafe_function(handle->tsfn, queued, napi_tsfn_nonblocking) != napi_ok) delete queued;
  });
}

}  // namespace quenzar::addon
