#pragma once
// The frame every JavaScript-facing call of the addon goes through: reading the call, converting
// arguments, checking `this`, and turning the operation's result or error into what JavaScript sees.
#include "frame/addon_error.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace quenzar::addon {

template <std::size_t N>
struct CallFrame {
  napi_value this_arg = nullptr;
  std::array<napi_value, N> args{};
  void* data = nullptr;
};

// Reads `this` and N arguments; a missing argument reads as undefined, extra ones are ignored.
template <std::size_t N>
NapiResult<CallFrame<N>> read_call(napi_env env, napi_callback_info info) {
  CallFrame<N> frame;
  std::size_t argc = N;
  QZ_CHECK(check(api.napi_get_cb_info(env, info, &argc, N ? frame.args.data() : nullptr, &frame.this_arg, &frame.data),
                 "Failed to initialize napi function call."));
  return frame;
}

// A string argument as UTF-8. Anything else fails with the status of the read ("StringExpected").
NapiResult<std::string> read_string(napi_env env, napi_value value);

// A short description of a value for messages: numbers and booleans as their text, objects as "Object"
// with the kind the engine knows them as (an array with its length, a typed array, a date...). Runs
// no script code, so describing a Proxy or an object with getters has no effect and cannot fail.
std::string describe_value(napi_env env, napi_value value);

napi_value js_undefined(napi_env env);

NapiResult<napi_value> js_number(napi_env env, double value, const char* what = "Failed to create number");

// The plain object { changes, lastInsertRowid } of exec and run: own data properties, writable, enumerable
// and configurable, in that order.
NapiResult<napi_value> make_changes_object(napi_env env, napi_value changes, napi_value last_insert_rowid);

// A JavaScript function compiled from `source` (an expression whose value is the function) once per
// environment and kept for its lifetime. Only for fixed texts of the addon's own: never outside input.
NapiResult<napi_value> env_function(napi_env env, const std::string& source);

// The value kept for the environment's lifetime under `key`, made by `make` the first time.
NapiResult<napi_value> env_value(napi_env env, const std::string& key,
                                 const std::function<NapiResult<napi_value>()>& make);

// JavaScript values the environment keeps by a text key, the most recently used `kKeptValues` of them.
// A KeptSlot remembers the value it was last given, so asking again skips the lookup while the value is
// still kept. Dropping a slot touches no JavaScript value, so a garbage collector's callback may do it.
inline constexpr std::size_t kKeptValues = 128;
struct KeptEntry;
using KeptSlot = std::weak_ptr<KeptEntry>;

// The value `slot` was last given, when the environment still keeps it.
NapiResult<std::optional<napi_value>> kept_again(napi_env env, const KeptSlot& slot);

// The value kept under `key`, made by `make` when there is none; `slot` remembers it.
NapiResult<napi_value> kept_value(napi_env env, KeptSlot& slot, const std::string& key,
                                  const std::function<NapiResult<napi_value>()>& make);

// Runs an operation and hands its value to JavaScript or throws its error. Running out of memory fails
// the call like any other error; any other exception escaping the operation is an internal fault: it
// fails this call with GenericFailure and never reaches the host.
template <class Op>
napi_value run_call(napi_env env, Op&& op) noexcept {
  try {
    NapiResult<napi_value> result = op();
    if (result.ok()) return result.value();
    throw_error(env, result.error());
  } catch (const std::bad_alloc&) {
    throw_error(env, own_error("out of memory"));
  } catch (const std::exception& fault) {
    throw_error(env, own_error(std::string("internal fault: ") + fault.what()));
  } catch (...) {
    throw_error(env, own_error("internal fault"));
  }
  return nullptr;
}

template <NapiResult<napi_value> (*Op)(napi_env, napi_callback_info)>
napi_value callback(napi_env env, napi_callback_info info) noexcept {
  return run_call(env, [&] { return Op(env, info); });
}

}  // namespace quenzar::addon
