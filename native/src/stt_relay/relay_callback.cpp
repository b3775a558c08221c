// Makes a session's event sink that hands each JSON text to the JavaScript callback through a
// thread-safe function.
#include "stt_relay/relay_callback.hpp"

#include "frame/threadsafe_call.hpp"

#include <memory>
#include <string>

namespace quenzar::addon {

namespace {

// Carries event texts from a session to its JavaScript callback. The sink moves each text into a
// heap string and queues the bare pointer; the thread-safe function later passes that pointer to
// call_into_js on the JavaScript thread, which calls the callback with the text as its one
// argument. Errors from that call have no JavaScript caller to reach, so they are raised as
// uncaught exceptions.
void call_into_js(napi_env env, napi_value js_callback, void*, void* data) {
  // Owned again from here, so each early return frees the text; Node-API passes a null env while
  // the thread-safe function is torn down.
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
    if (napi_value error =
            make_js_error(env, AddonError{status, "Call JavaScript callback failed in threadsafe function"}))
      api.napi_fatal_exception(env, error);
  }
}

}  // namespace

NapiResult<relay::EventSink> make_relay_callback(napi_env env, napi_value callback) {
  QZ_TRY(std::shared_ptr<ThreadsafeCall> handle,
         ThreadsafeCall::create(env, callback, "quenzar_audio.SttRelay.events", nullptr, call_into_js,
                                "Create string utf8 in ThreadsafeFunction::create failed",
                                "Create threadsafe function in ThreadsafeFunction::create failed"));
  return relay::EventSink([handle](std::string text) {
    auto queued = std::make_unique<std::string>(std::move(text));
    // Once queued, the string belongs to call_into_js; a refused call leaves it here to be freed.
    if (handle->call(queued.get())) queued.release();
  });
}

}  // namespace quenzar::addon
