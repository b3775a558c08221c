// The SttRelay class: constructor(), connect(url, token, session, callback), sendAudio(chunk), close().
// The object only holds the sending end of its session's command channel; nothing here waits.
#include <optional>
#include <string>

#include "frame/callback_frame.hpp"
#include "frame/exports.hpp"
#include "frame/poison_mutex.hpp"
#include "frame/runtime.hpp"
#include "frame/wrapped_object.hpp"
#include "registration.hpp"
#include "stt_relay/relay_callback.hpp"
#include "stt_relay/relay_channel.hpp"
#include "stt_relay/relay_session.hpp"

namespace quenzar::addon {

namespace {

// The sender of the current (or last, never closed) session. Only close() empties it.
struct RelaySlot {
  PoisonMutex<std::optional<relay::CommandSender>> sender;
};

const ClassTag kRelayClass{"SttRelay"};

AddonError poisoned() { return own_error("SttRelay lock poisoned"); }

NapiResult<napi_value> relay_construct(napi_env env, napi_callback_info info) {
  QZ_CHECK(require_construct_call(env, info, kRelayClass));
  QZ_TRY(CallFrame<0> frame, read_call<0>(env, info));
  QZ_CHECK(wrap_new(env, frame.this_arg, kRelayClass, std::make_shared<RelaySlot>()));
  return js_undefined(env);
}

NapiResult<std::optional<std::string>> read_optional_string(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  QZ_CHECK(check(api.napi_typeof(env, value, &type), "Failed to read the type of a value"));
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>();
  QZ_TRY(std::string text, read_string(env, value));
  return std::optional<std::string>(std::move(text));
}

NapiResult<napi_value> relay_connect(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<4> frame, read_call<4>(env, info));
  QZ_TRY(std::string url, read_string(env, frame.args[0]));
  QZ_TRY(std::string token, read_string(env, frame.args[1]));
  QZ_TRY(std::optional<std::string> session, read_optional_string(env, frame.args[2]));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kRelayClass));
  auto slot = self.state<RelaySlot>();

  QZ_TRY(relay::EventSink sink, make_relay_callback(env, frame.args[3]));
  relay::CommandChannel channel = relay::make_command_channel();
  bool connected = false;
  {
    auto guard = slot->sender.lock();
    if (!guard) return poisoned();
    std::optional<relay::CommandSender>& current = **guard;
    connected = current.has_value();
    if (!connected) current = std::move(channel.sender);
  }
  if (connected) return own_error("SttRelay is already connected");
  relay::run_relay_session(runtime::io(), runtime::blocking_pool(),
                           relay::RelaySessionArgs{std::move(url), std::move(token), std::move(session)},
                           std::move(channel.receiver), std::move(sink));
  return js_undefined(env);
}

// Node 18 reads any value handed to napi_get_buffer_info as a view on bytes and ends the process when it
// is none, where later hosts refuse it: only a Buffer, a typed array or a DataView goes on, on every host.
NapiResult<Unit> require_byte_view(napi_env env, napi_value value) {
  constexpr const char* kNotBytes = "Failed to get Buffer pointer and length";
  for (auto test : {api.napi_is_buffer, api.napi_is_typedarray, api.napi_is_dataview}) {
    bool yes = false;
    QZ_CHECK(check(test(env, value, &yes), kNotBytes));
    if (yes) return Unit{};
  }
  return AddonError{napi_invalid_arg, kNotBytes};
}

NapiResult<napi_value> relay_send_audio(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<1> frame, read_call<1>(env, info));
  // The API version the addon declares lets a reference hold any value; a primitive is refused here
  // the way the reference itself refuses it under the stable versions.
  napi_valuetype type = napi_undefined;
  QZ_CHECK(check(api.napi_typeof(env, frame.args[0], &type), "Failed to create reference from Buffer"));
  if (type != napi_object && type != napi_function && type != napi_symbol) {
    return AddonError{napi_invalid_arg, "Failed to create reference from Buffer"};
  }
  napi_ref keep = nullptr;
  QZ_CHECK(check(api.napi_create_reference(env, frame.args[0], 1, &keep), "Failed to create reference from Buffer"));
  struct DropRef {
    napi_env env;
    napi_ref ref;
    ~DropRef() { api.napi_delete_reference(env, ref); }
  } drop{env, keep};
  QZ_CHECK(require_byte_view(env, frame.args[0]));
  void* data = nullptr;
  std::size_t size = 0;
  QZ_CHECK(
      check(api.napi_get_buffer_info(env, frame.args[0], &data, &size), "Failed to get Buffer pointer and length"));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kRelayClass));
  auto slot = self.state<RelaySlot>();
  std::shared_ptr<relay::ChannelState> channel;
  {
    auto guard = slot->sender.lock();
    if (!guard) return poisoned();
    if (const std::optional<relay::CommandSender>& current = **guard) channel = current->state;
  }
  if (!channel) return js_undefined(env);
  // Copied and queued with the slot unlocked: a chunk too large for the memory left fails this call
  // alone ("out of memory") and leaves the object usable.
  std::vector<std::uint8_t> copy = relay::take_buffer(channel, size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  copy.insert(copy.end(), bytes, bytes + size);
  // A session that has ended refuses the chunk; that is not the caller's concern.
  relay::send_command(channel, relay::AudioCommand{std::move(copy)});
  return js_undefined(env);
}

NapiResult<napi_value> relay_close(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<0> frame, read_call<0>(env, info));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kRelayClass));
  auto slot = self.state<RelaySlot>();
  std::optional<relay::CommandSender> sender;
  {
    auto guard = slot->sender.lock();
    if (!guard) return poisoned();
    sender.swap(**guard);
  }
  // Sent once the slot is empty and unlocked; if even this fails for want of memory, the sender still
  // goes with `sender`, which closes the channel and ends the session all the same.
  if (sender) relay::send_command(*sender, relay::CloseCommand{});
  return js_undefined(env);
}

}  // namespace

NapiResult<Unit> register_stt_relay(napi_env env, napi_value exports) {
  return export_class(env, exports,
                      ClassExport{"SttRelay",
                                  callback<relay_construct>,
                                  {{"close", callback<relay_close>},
                                   {"connect", callback<relay_connect>},
                                   {"sendAudio", callback<relay_send_audio>}}});
}

}  // namespace quenzar::addon
