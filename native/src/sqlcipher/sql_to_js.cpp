#include "sql_to_js.hpp"

#include "../frame/callback_frame.hpp"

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
  QZ_CHECK(check(api.napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &view), "Create TypedArray failed"));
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

NapiResult<Unit> make_column_keys(napi_env env, const ColumnNames& names, ColumnKeys& keys) {
  keys.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (napi_status status = api.napi_create_string_utf8(env, names[i].data(), names[i].size(), &keys[i]);
        status != napi_ok) {
      return AddonError{status, "Failed to create property key with `" + names[i] + "`"};
    }
  }
  return Unit{};
}

NapiResult<napi_value> row_to_js_object(napi_env env, const ColumnNames& names, const ColumnKeys& keys, SqlValues& row) {
  napi_value object = nullptr;
  QZ_CHECK(check(api.napi_create_object(env, &object), "Failed to create napi Object"));
  for (std::size_t i = 0; i < row.size(); ++i) {
    QZ_TRY(napi_value value, value_to_js(env, row[i]));
    if (napi_status status = api.napi_set_property(env, object, keys[i], value); status != napi_ok) {
      return AddonError{status, "Failed to set property with field `" + names[i] + "`"};
    }
  }
  return object;
}

NapiResult<napi_value> changes_to_js(napi_env env, const Changes& changes) {
  QZ_TRY(napi_value count, js_number(env, static_cast<double>(changes.changes)));
  QZ_TRY(napi_value rowid, js_number(env, static_cast<double>(changes.last_insert_rowid)));
  return make_plain_object(env, {{"changes", count}, {"lastInsertRowid", rowid}});
}

}  // namespace quenzar::addon::db
