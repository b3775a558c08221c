#pragma once
// Rows and change counts to JavaScript values.
#include "../frame/addon_error.hpp"
#include "sql_value.hpp"

#include <vector>

namespace quenzar::addon::db {

// Property keys for the column names of one call, made once and used for every row.
using ColumnKeys = boost::container::small_vector<napi_value, 8>;

NapiResult<Unit> make_column_keys(napi_env env, const ColumnNames& names, ColumnKeys& keys);

NapiResult<napi_value> row_to_js_object(napi_env env, const ColumnNames& names, const ColumnKeys& keys, SqlValues& row);

// `changes` and `lastInsertRowid` as numbers.
NapiResult<napi_value> changes_to_js(napi_env env, const Changes& changes);

}  // namespace quenzar::addon::db
