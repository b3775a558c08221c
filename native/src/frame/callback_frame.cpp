// Reading strings and numbers from JavaScript values, describing a wrong argument for its error
// text, and the values kept per environment (functions compiled from the addon's own sources, and
// kept values, most recently used first).
#include "frame/callback_frame.hpp"

#include <cmath>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quenzar::addon {

namespace {

std::string read_utf8_unchecked(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (api.napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  if (api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) return {};
  text.resize(length);
  return text;
}

// Built from the engine's own type checks only. Listing an object's keys would run script code for a
// Proxy (its ownKeys trap, or a TypeError for a revoked one), and describing a wrong argument must
// neither run the caller's code nor fail in its place.
std::string describe_object(napi_env env, napi_value value) {
  const auto is = [&](napi_status (*test)(napi_env, napi_value, bool*)) {
    bool yes = false;
    return test(env, value, &yes) == napi_ok && yes;
  };
  if (is(api.napi_is_array)) {
    uint32_t length = 0;
    if (api.napi_get_array_length(env, value, &length) != napi_ok) return "Object (Array)";
    return "Object (Array, length " + std::to_string(length) + ")";
  }
  if (is(api.napi_is_typedarray)) {
    std::size_t length = 0;
    if (api.napi_get_typedarray_info(env, value, nullptr, &length, nullptr, nullptr, nullptr) != napi_ok) {
      return "Object (TypedArray)";
    }
    return "Object (TypedArray, length " + std::to_string(length) + ")";
  }
  if (is(api.napi_is_arraybuffer)) return "Object (ArrayBuffer)";
  if (is(api.napi_is_dataview)) return "Object (DataView)";
  if (is(api.napi_is_date)) return "Object (Date)";
  if (is(api.napi_is_promise)) return "Object (Promise)";
  if (is(api.napi_is_error)) return "Object (Error)";
  return "Object";
}

}  // namespace

std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api.napi_typeof(env, value, &type) != napi_ok) return "unknown value";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean: {
      bool flag = false;
      api.napi_get_value_bool(env, value, &flag);
      return flag ? "true" : "false";
    }
    case napi_number: {
      double number = 0;
      api.napi_get_value_double(env, value, &number);
      napi_value text = nullptr;
      if (api.napi_coerce_to_string(env, value, &text) == napi_ok) return read_utf8_unchecked(env, text);
      return std::to_string(number);
    }
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
    case napi_object:
      return describe_object(env, value);
  }
  return "unknown value";
}

NapiResult<std::string> read_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = api.napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    bool pending = false;
    api.napi_is_exception_pending(env, &pending);
    return AddonError{status, pending ? std::string() : "expected a string, received " + describe_value(env, value)};
  }
  std::string text(length, '\0');
  QZ_CHECK(
      check(api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length), "Failed to read string"));
  text.resize(length);
  return text;
}

napi_value js_undefined(napi_env env) {
  napi_value value = nullptr;
  api.napi_get_undefined(env, &value);
  return value;
}

NapiResult<napi_value> js_number(napi_env env, double value, const char* what) {
  napi_value result = nullptr;
  QZ_CHECK(check(api.napi_create_double(env, value, &result), what));
  return result;
}

struct EnvState;

struct KeptEntry {
  std::string key;
  napi_ref ref = nullptr;
  EnvState* owner = nullptr;  // alive while the entry is: it holds the entry's only owning pointer
  std::list<std::shared_ptr<KeptEntry>>::iterator position;
};

// Values kept for the environment's lifetime (functions compiled from the addon's own texts, by their
// source), and the kept values, most recently used first.
struct EnvState {
  std::unordered_map<std::string, napi_ref> lasting;
  std::list<std::shared_ptr<KeptEntry>> kept;
  std::unordered_map<std::string, std::list<std::shared_ptr<KeptEntry>>::iterator> kept_by_key;
};

namespace {

void free_env_state(napi_env env, void* data, void*) {
  auto* state = static_cast<EnvState*>(data);
  for (auto& [key, ref] : state->lasting) api.napi_delete_reference(env, ref);
  for (auto& entry : state->kept) api.napi_delete_reference(env, entry->ref);
  delete state;
}

NapiResult<EnvState*> env_state(napi_env env) {
  void* data = nullptr;
  QZ_CHECK(check(api.napi_get_instance_data(env, &data), "Failed to read instance data"));
  if (data) return static_cast<EnvState*>(data);
  auto state = std::make_unique<EnvState>();
  QZ_CHECK(check(api.napi_set_instance_data(env, state.get(), free_env_state, nullptr), "Failed to set instance data"));
  return state.release();
}

}  // namespace

NapiResult<napi_value> env_value(napi_env env, const std::string& key,
                                 const std::function<NapiResult<napi_value>()>& make) {
  QZ_TRY(EnvState * state, env_state(env));
  napi_value value = nullptr;
  if (auto found = state->lasting.find(key); found != state->lasting.end()) {
    QZ_CHECK(check(api.napi_get_reference_value(env, found->second, &value), "Failed to get reference value"));
    return value;
  }
  QZ_TRY(value, make());
  napi_ref ref = nullptr;
  QZ_CHECK(check(api.napi_create_reference(env, value, 1, &ref), "Failed to create reference"));
  state->lasting.emplace(key, ref);
  return value;
}

NapiResult<napi_value> env_function(napi_env env, const std::string& source) {
  return env_value(env, source, [&]() -> NapiResult<napi_value> {
    napi_value script = nullptr;
    napi_value function = nullptr;
    QZ_CHECK(check(api.napi_create_string_utf8(env, source.data(), source.size(), &script), "Failed to create string"));
    QZ_CHECK(check(api.napi_run_script(env, script, &function), "Failed to compile a function"));
    return function;
  });
}

namespace {

NapiResult<napi_value> kept_value_of(napi_env env, KeptEntry& entry) {
  // The most recently used first: a value in use is not the one pushed out.
  entry.owner->kept.splice(entry.owner->kept.begin(), entry.owner->kept, entry.position);
  napi_value value = nullptr;
  QZ_CHECK(check(api.napi_get_reference_value(env, entry.ref, &value), "Failed to get reference value"));
  return value;
}

}  // namespace

NapiResult<std::optional<napi_value>> kept_again(napi_env env, const KeptSlot& slot) {
  std::shared_ptr<KeptEntry> entry = slot.lock();
  if (!entry) return std::optional<napi_value>();
  QZ_TRY(napi_value value, kept_value_of(env, *entry));
  return std::optional<napi_value>(value);
}

NapiResult<napi_value> kept_value(napi_env env, KeptSlot& slot, const std::string& key,
                                  const std::function<NapiResult<napi_value>()>& make) {
  QZ_TRY(EnvState * state, env_state(env));
  if (auto found = state->kept_by_key.find(key); found != state->kept_by_key.end()) {
    slot = *found->second;
    return kept_value_of(env, **found->second);
  }
  QZ_TRY(napi_value value, make());
  auto entry = std::make_shared<KeptEntry>(KeptEntry{key, nullptr, state, {}});
  QZ_CHECK(check(api.napi_create_reference(env, value, 1, &entry->ref), "Failed to create reference"));
  if (state->kept.size() >= kKeptValues) {
    // Slots still pointing at the pushed-out entry find it gone and ask again.
    const std::shared_ptr<KeptEntry>& oldest = state->kept.back();
    api.napi_delete_reference(env, oldest->ref);
    state->kept_by_key.erase(oldest->key);
    state->kept.pop_back();
  }
  state->kept.push_front(entry);
  entry->position = state->kept.begin();
  state->kept_by_key.emplace(key, entry->position);
  slot = entry;
  return value;
}

NapiResult<napi_value> make_changes_object(napi_env env, napi_value changes, napi_value last_insert_rowid) {
  // An object literal gets its final shape at once, where properties added one by one from native code
  // change the shape at each step and have their names looked up on every call.
  static const std::string source = "(function (changes, lastInsertRowid) { return { changes, lastInsertRowid }; })";
  QZ_TRY(napi_value function, env_function(env, source));
  napi_value args[2] = {changes, last_insert_rowid};
  napi_value result = nullptr;
  QZ_CHECK(
      check(api.napi_call_function(env, js_undefined(env), function, 2, args, &result), "Failed to create object"));
  return result;
}

}  // namespace quenzar::addon
