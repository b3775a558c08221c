#pragma once
// Rows and change counts to JavaScript values.
#include "../frame/addon_error.hpp"
#include "sql_value.hpp"

#include <vector>

namespace quenzar::addon::db {

// The function that makes the row objects of one statement function, kept while the column names stay
// the same: built by a function compiled for the column count, its objects get their final shape at
// once, with the names as keys in column order (a repeated name keeps its last value).
struct RowBuilder {
  ColumnNames names;
  napi_ref function = nullptr;
};

NapiResult<napi_value> row_builder(napi_env env, RowBuilder& cache, const ColumnNames& names);

// Drops the kept function; for the statement function's finalizer.
void release_row_builder(napi_env env, RowBuilder& cache);

// One row as an object with a property per column.
NapiResult<napi_value> build_row(napi_env env, napi_value builder, SqlValues& row);

// `changes` and `lastInsertRowid` as numbers.
NapiResult<napi_value> changes_to_js(napi_env env, const Changes& changes);

}  // namespace quenzar::addon::db
