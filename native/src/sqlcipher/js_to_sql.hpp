#pragma once
// Call arguments to the SQL values bound to a statement's parameters.
#include "../frame/addon_error.hpp"
#include "sql_value.hpp"

#include <cstddef>
#include <vector>

namespace quenzar::addon::db {

NapiResult<SqlValue> js_value_to_sql(napi_env env, napi_value value);

// One array argument binds its elements; otherwise every argument is one value.
NapiResult<std::vector<SqlValue>> collect_bind_values(napi_env env, const napi_value* args, std::size_t count);

}  // namespace quenzar::addon::db
