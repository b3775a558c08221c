#include "sql_to_js.hpp"

#include "../frame/callback_frame.hpp"

#include <cstring>
#include <memory>

namespace quenzar::addon::db {

namespace {

// Below this size a copy into a new ArrayBuffer is several times cheaper than handing the bytes over
// with a finalizer (measured: 1 KiB blobs 7x, 8 KiB about even, 16 KiB and more favour the hand-over).
constexpr std::size_t kCopyLimit = 8192;

void free_blob(napi_env, void* data, void* hint) { delete static_cast<std::vector<std::uint8_t>*>(hint); }

NapiResult<napi_value> blob_to_js(napi_env env, std::vector<std::uint8_t>& bytes) {
  napi_value buffer = nullptr;
  const std::size_t length = bytes.size();
  if (length <= kCopyLimit) {
    void* data = nullptr;
    QZ_CHECK(check(api.napi_create_arraybuffer(env, length, &data, &buffer), "Create external arraybuffer failed"));
    if (length) std::memcpy(data, bytes.data(), length);
  } else {
    // Handed over without a copy; the buffer's finalizer frees the bytes.
    auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
    owned->shrink_to_fit();
    napi_status status =
        api.napi_create_external_arraybuffer(env, owned->data(), length, free_blob, owned.get(), &buffer);
    if (status == napi_ok) {
      owned.release();
    } else if (status == napi_no_external_buffers_allowed) {
      void* data = nullptr;
      QZ_CHECK(check(api.napi_create_arraybuffer(env, length, &data, &buffer), "Create external arraybuffer failed"));
      std::memcpy(data, owned->data(), length);
    } else {
      return AddonError{status, "Create external arraybuffer failed"};
    }
  }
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
