// SQL values and rows made into JavaScript objects (blobs copied into engine-owned buffers, rows
// built by a function compiled per column count), and change counts.
#include "sqlcipher/sql_to_js.hpp"

#include "frame/callback_frame.hpp"

#include <algorithm>
#include <cstring>

namespace quenzar::addon::db {

namespace {

// Blobs are copied into an ArrayBuffer that the engine allocates, never handed over as external memory:
// Node.js frees an external buffer only when its event loop turns, so a loop of reads that never yields
// grew without bound (50,000 reads of a 64 KiB blob: 3.1 GiB). Measured here, the copy is also the
// faster of the two up to 1 MiB, in loops that yield as well as in loops that do not.
NapiResult<napi_value> blob_to_js(napi_env env, const std::vector<std::uint8_t>& bytes) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  const std::size_t length = bytes.size();
  QZ_CHECK(check(api.napi_create_arraybuffer(env, length, &data, &buffer), "Create external arraybuffer failed"));
  if (length) std::memcpy(data, bytes.data(), length);
  napi_value view = nullptr;
  QZ_CHECK(
      check(api.napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &view), "Create TypedArray failed"));
  return view;
}

NapiResult<napi_value> value_to_js(napi_env env, SqlValue& value) {
  napi_value result = nullptr;
  if (std::holds_alternative<SqlNull>(value)) {
    QZ_CHECK(check(api.napi_get_null(env, &result), "Failed to create napi null value"));
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    QZ_CHECK(check(api.napi_create_double(env, static_cast<double>(*integer), &result), "Failed to create number"));
  } else if (const auto* real = std::get_if<double>(&value)) {
    QZ_CHECK(check(api.napi_create_double(env, *real, &result), "Failed to create number"));
  } else if (const auto* text = std::get_if<SqlText>(&value)) {
    QZ_CHECK(check(api.napi_create_string_utf8(env, text->bytes.data(), text->bytes.size(), &result),
                   "Failed to create string"));
  } else {
    return blob_to_js(env, std::get<SqlBlob>(value).bytes);
  }
  return result;
}

}  // namespace

namespace {

// (function (k) { return function (v0, v1) { return { [k[0]]: v0, [k[1]]: v1 }; }; }) for two columns.
// The text holds only the column count: the names reach the function as values, never as source text.
std::string row_factory_source(std::size_t columns) {
  std::string parameters;
  std::string properties;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::string index = std::to_string(i);
    parameters += (i ? ", v" : "v") + index;
    properties += (i ? ", [k[" : "[k[") + index + "]]: v" + index;
  }
  return "(function (k) { return function (" + parameters + ") { return { " + properties + " }; }; })";
}

NapiResult<napi_value> new_row_builder(napi_env env, const ColumnNames& names) {
  QZ_TRY(napi_value factory, env_function(env, row_factory_source(names.size())));
  napi_value keys = nullptr;
  QZ_CHECK(check(api.napi_create_array_with_length(env, names.size(), &keys), "Failed to create napi Array"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    napi_value key = nullptr;
    if (napi_status status = api.napi_create_string_utf8(env, names[i].data(), names[i].size(), &key);
        status != napi_ok) {
      return AddonError{status, "Failed to create property key with `" + names[i] + "`"};
    }
    QZ_CHECK(check(api.napi_set_element(env, keys, static_cast<std::uint32_t>(i), key), "Failed to create napi Array"));
  }
  napi_value builder = nullptr;
  QZ_CHECK(check(api.napi_call_function(env, js_undefined(env), factory, 1, &keys, &builder),
                 "Failed to create napi Object"));
  return builder;
}

}  // namespace

NapiResult<napi_value> row_builder(napi_env env, RowBuilder& cache, const ColumnNames& names) {
  if (std::ranges::equal(cache.names, names)) {
    QZ_TRY(std::optional<napi_value> again, kept_again(env, cache.function));
    if (again) return *again;
  }
  // Column names are C strings, so a NUL ends each one unambiguously.
  std::string key;
  for (const std::string& name : names) key.append(name).push_back('\0');
  QZ_TRY(napi_value builder, kept_value(env, cache.function, key, [&] { return new_row_builder(env, names); }));
  cache.names.assign(names.begin(), names.end());
  return builder;
}

NapiResult<napi_value> build_row(napi_env env, napi_value builder, SqlValues& row) {
  boost::container::small_vector<napi_value, 8> values(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    QZ_TRY(values[i], value_to_js(env, row[i]));
  }
  napi_value object = nullptr;
  QZ_CHECK(check(api.napi_call_function(env, js_undefined(env), builder, values.size(), values.data(), &object),
                 "Failed to create napi Object"));
  return object;
}

NapiResult<napi_value> changes_to_js(napi_env env, const Changes& changes) {
  QZ_TRY(napi_value count, js_number(env, static_cast<double>(changes.changes)));
  QZ_TRY(napi_value rowid, js_number(env, static_cast<double>(changes.last_insert_rowid)));
  return make_changes_object(env, count, rowid);
}

}  // namespace quenzar::addon::db
