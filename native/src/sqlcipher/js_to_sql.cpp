// Call arguments (numbers, strings, bigints, booleans, typed arrays, null and undefined) converted
// to SQL values for binding; integral numbers within 2^51 bind as INTEGER.
#include "sqlcipher/js_to_sql.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace quenzar::addon::db {

namespace {

// Integral numbers in this range bind as INTEGER; beyond it, and -0, they stay REAL.
constexpr double kIntegerLimit = 2251799813685248.0;  // 2^51

// Values are read directly: for a value whose type is already number, boolean or string, coercing it to
// that type is the identity, and skipping the coercion saves a guarded call per value.
NapiResult<SqlValue> number_to_sql(napi_env env, napi_value value) {
  double x = 0;
  QZ_CHECK(check(api.napi_get_value_double(env, value, &x), ""));
  const bool integral = std::isfinite(x) && std::trunc(x) == x;
  if (integral && x >= -kIntegerLimit && x < kIntegerLimit && !(x == 0 && std::signbit(x))) {
    return SqlValue(static_cast<std::int64_t>(x));
  }
  return SqlValue(x);
}

// Most bound strings are short: they are read in one pass through a buffer on the stack. A read that
// may have stopped early (less room left than one character takes) is redone at the measured length.
NapiResult<SqlValue> string_to_sql(napi_env env, napi_value value) {
  constexpr std::size_t kStack = 256;
  constexpr std::size_t kLongestCharacter = 4;
  char stack[kStack];
  std::size_t length = 0;
  QZ_CHECK(check(api.napi_get_value_string_utf8(env, value, stack, kStack, &length), ""));
  if (length < kStack - kLongestCharacter) return SqlValue(SqlText{std::string(stack, length)});
  QZ_CHECK(check(api.napi_get_value_string_utf8(env, value, nullptr, 0, &length), ""));
  std::string text(length, '\0');
  QZ_CHECK(check(api.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length), ""));
  text.resize(length);
  return SqlValue(SqlText{std::move(text)});
}

NapiResult<SqlValue> bigint_to_sql(napi_env env, napi_value value) {
  std::size_t word_count = 0;
  QZ_CHECK(check(api.napi_get_value_bigint_words(env, value, nullptr, &word_count, nullptr), ""));
  if (word_count == 0) return SqlValue(std::int64_t{0});
  std::vector<std::uint64_t> words(word_count);
  int sign = 0;
  QZ_CHECK(check(api.napi_get_value_bigint_words(env, value, &sign, &word_count, words.data()), ""));
  for (std::size_t i = 1; i < word_count; ++i) {
    if (words[i] != 0) return own_error("bigint binding is outside the 64-bit integer range");
  }
  const std::uint64_t magnitude = words[0];
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (sign == 0) {
    if (magnitude >= kMinMagnitude) return own_error("bigint binding is outside the 64-bit integer range");
    return SqlValue(static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > kMinMagnitude) return own_error("bigint binding is outside the 64-bit integer range");
  return SqlValue(static_cast<std::int64_t>(~magnitude + 1));
}

const char* typed_array_kind(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
      return "Int8";
    case napi_uint8_array:
      return "Uint8";
    case napi_uint8_clamped_array:
      return "Uint8Clamped";
    case napi_int16_array:
      return "Int16";
    case napi_uint16_array:
      return "Uint16";
    case napi_int32_array:
      return "Int32";
    case napi_uint32_array:
      return "Uint32";
    case napi_float32_array:
      return "Float32";
    case napi_float64_array:
      return "Float64";
    case napi_bigint64_array:
      return "BigInt64";
    case napi_biguint64_array:
      return "BigUint64";
  }
  return "Unknown";
}

// The bytes are copied before the call returns, while the call's handle scope keeps the array alive, so
// no reference is taken around the read (one costs about as much as the rest of binding a blob).
NapiResult<SqlValue> typed_array_to_sql(napi_env env, napi_value value) {
  napi_typedarray_type type = napi_uint8_array;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  napi_status status = api.napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset);
  NapiResult<SqlValue> result = SqlValue(SqlNull{});
  if (status != napi_ok) {
    result = AddonError{status, "Get TypedArray info failed"};
  } else if (type != napi_uint8_array) {
    result = AddonError{napi_invalid_arg, std::string("Expected Uint8Array, got ") + typed_array_kind(type)};
  } else {
    // `data` already points at the view's first byte.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    result = SqlValue(SqlBlob{bytes ? std::vector<std::uint8_t>(bytes, bytes + length) : std::vector<std::uint8_t>{}});
  }
  return result;
}

}  // namespace

NapiResult<SqlValue> js_value_to_sql(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  QZ_CHECK(check(api.napi_typeof(env, value, &type), ""));
  switch (type) {
    case napi_undefined:
    case napi_null:
      return SqlValue(SqlNull{});
    case napi_boolean: {
      bool flag = false;
      QZ_CHECK(check(api.napi_get_value_bool(env, value, &flag), "expected a boolean"));
      return SqlValue(std::int64_t{flag ? 1 : 0});
    }
    case napi_number:
      return number_to_sql(env, value);
    case napi_string:
      return string_to_sql(env, value);
    case napi_bigint:
      return bigint_to_sql(env, value);
    case napi_object: {
      bool typed = false;
      QZ_CHECK(check(api.napi_is_typedarray(env, value, &typed), ""));
      if (typed) return typed_array_to_sql(env, value);
      return own_error("unsupported SQLite binding type: Object");
    }
    case napi_symbol:
      return own_error("unsupported SQLite binding type: Symbol");
    case napi_function:
      return own_error("unsupported SQLite binding type: Function");
    case napi_external:
      return own_error("unsupported SQLite binding type: External");
  }
  return own_error("unsupported SQLite binding type: Object");
}

namespace {

// Converted straight into the list, without a stop in between.
NapiResult<Unit> append_value(napi_env env, napi_value value, SqlValues& values) {
  NapiResult<SqlValue> converted = js_value_to_sql(env, value);
  if (!converted.ok()) return std::move(converted).error();
  values.push_back(std::move(converted).value());
  return Unit{};
}

}  // namespace

NapiResult<Unit> collect_bind_values(napi_env env, const napi_value* args, std::size_t count, BindValues& out) {
  SqlValues& values = out.values;
  if (count == 1) {
    bool is_array = false;
    QZ_CHECK(check(api.napi_is_array(env, args[0], &is_array), ""));
    if (is_array) {
      std::uint32_t length = 0;
      QZ_CHECK(check(api.napi_get_array_length(env, args[0], &length), "Failed to get Array length"));
      out.received = length;
      if (length > kMaxParameters) return Unit{};
      values.reserve(length);
      for (std::uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        if (napi_status status = api.napi_get_element(env, args[0], i, &element); status != napi_ok) {
          return AddonError{status, "Failed to get element with index `" + std::to_string(i) + "`"};
        }
        QZ_CHECK(append_value(env, element, values));
      }
      return Unit{};
    }
  }
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    QZ_CHECK(append_value(env, args[i], values));
  }
  out.received = count;
  return Unit{};
}

}  // namespace quenzar::addon::db
