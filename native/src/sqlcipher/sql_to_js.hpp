#pragma once
// Rows and change counts to JavaScript values.
#include "frame/addon_error.hpp"
#include "frame/callback_frame.hpp"
#include "sqlcipher/sql_value.hpp"

#include <string>
#include <vector>

namespace quenzar::addon::db {

// The function that makes row objects with these column names: built by a function compiled for the
// column count, its objects get their final shape at once, with the names as keys in column order (a
// repeated name keeps its last value). The environment keeps one per set of names, shared by every
// statement function that reads them; each function remembers the last one it used. Holding no
// JavaScript value itself, a statement function's memory can go in the garbage collector's own callback.
struct RowBuilder {
  std::vector<std::string> names;  // not a ColumnNames: every statement function carries one
  KeptSlot function;
};

NapiResult<napi_value> row_builder(napi_env env, RowBuilder& cache, const ColumnNames& names);

// One row as an object with a property per column.
NapiResult<napi_value> build_row(napi_env env, napi_value builder, SqlValues& row);

// `changes` and `lastInsertRowid` as numbers.
NapiResult<napi_value> changes_to_js(napi_env env, const Changes& changes);

}  // namespace quenzar::addon::db
