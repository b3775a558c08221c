#pragma once
// The path from one relay session to its JavaScript callback: a thread-safe function that stays
// referenced (keeping the host's event loop alive) until the session lets go of it.
#include "frame/addon_error.hpp"
#include "stt_relay/relay_event.hpp"

namespace quenzar::addon {

// Makes the thread-safe function from `callback` and returns the sink the session queues its event
// texts into. The function is released when the last copy of the sink goes.
NapiResult<relay::EventSink> make_relay_callback(napi_env env, napi_value callback);

}  // namespace quenzar::addon
