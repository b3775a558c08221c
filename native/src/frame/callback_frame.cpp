#include "callback_frame.hpp"

#include <cmath>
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

namespace {

// Functions compiled once per environment, by source text, kept for the environment's lifetime.
struct CompiledFunctions {
  std::unordered_map<std::string, napi_ref> by_source;
};

void free_compiled_functions(napi_env env, void* data, void*) {
  auto* compiled = static_cast<CompiledFunctions*>(data);
  for (auto& [source, ref] : compiled->by_source) api.napi_delete_reference(env, ref);
  delete compiled;
}

NapiResult<CompiledFunctions*> compiled_functions(napi_env env) {
  void* data = nullptr;
  QZ_CHECK(check(api.napi_get_instance_data(env, &data), "Failed to read instance data"));
  if (data) return static_cast<CompiledFunctions*>(data);
  auto compiled = std::make_unique<CompiledFunctions>();
  QZ_CHECK(check(api.napi_set_instance_data(env, compiled.get(), free_compiled_functions, nullptr),
                 "Failed to set instance data"));
  return compiled.release();
}

}  // namespace

NapiResult<napi_value> env_function(napi_env env, const std::string& source) {
  QZ_TRY(CompiledFunctions * compiled, compiled_functions(env));
  napi_value function = nullptr;
  if (auto found = compiled->by_source.find(source); found != compiled->by_source.end()) {
    QZ_CHECK(check(api.napi_get_reference_value(env, found->second, &function), "Failed to get reference value"));
    return function;
  }
  napi_value script = nullptr;
  QZ_CHECK(check(api.napi_create_string_utf8(env, source.data(), source.size(), &script), "Failed to create string"));
  QZ_CHECK(check(api.napi_run_script(env, script, &function), "Failed to compile a function"));
  napi_ref ref = nullptr;
  QZ_CHECK(check(api.napi_create_reference(env, function, 1, &ref), "Failed to create reference"));
  compiled->by_source.emplace(source, ref);
  return function;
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
