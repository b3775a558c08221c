#include "callback_frame.hpp"

#include <cmath>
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

std::string describe_object(napi_env env, napi_value value) {
  std::string text = "Object {";
  napi_value names = nullptr;
  uint32_t count = 0;
  bool any_error = api.napi_get_property_names(env, value, &names) != napi_ok ||
                   api.napi_get_array_length(env, names, &count) != napi_ok;
  for (uint32_t i = 0; !any_error && i < count && i < 8; ++i) {
    napi_value name = nullptr;
    if (api.napi_get_element(env, names, i, &name) != napi_ok) break;
    text += i ? ", " : "";
    text += read_utf8_unchecked(env, name);
  }
  if (count > 8) text += ", ...";
  return text + "}";
}

}  // namespace

std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api.napi_typeof(env, value, &type) != napi_ok) return "unknown value";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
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
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
    case napi_object: return describe_object(env, value);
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
  QZ_CHECK(check(api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length), "Failed to read string"));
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

NapiResult<napi_value> make_plain_object(napi_env env, std::initializer_list<PlainProperty> properties) {
  napi_value object = nullptr;
  QZ_CHECK(check(api.napi_create_object(env, &object), "Failed to create object"));
  constexpr std::size_t kInline = 8;
  std::array<napi_property_descriptor, kInline> inline_descriptors;
  std::vector<napi_property_descriptor> heap_descriptors;
  napi_property_descriptor* descriptors = inline_descriptors.data();
  if (properties.size() > kInline) {
    heap_descriptors.resize(properties.size());
    descriptors = heap_descriptors.data();
  }
  std::size_t i = 0;
  for (const PlainProperty& p : properties) {
    descriptors[i++] = napi_property_descriptor{
        p.name, nullptr, nullptr, nullptr, nullptr, p.value,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr};
  }
  QZ_CHECK(check(api.napi_define_properties(env, object, properties.size(), descriptors), "Failed to define properties"));
  return object;
}

}  // namespace quenzar::addon
