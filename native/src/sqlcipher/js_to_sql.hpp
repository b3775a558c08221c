#pragma once
// Call arguments to the SQL values bound to a statement's parameters.
#include "frame/addon_error.hpp"
#include "sqlcipher/sql_value.hpp"

#include <cstddef>
#include <vector>

namespace quenzar::addon::db {

NapiResult<SqlValue> js_value_to_sql(napi_env env, napi_value value);

struct BindValues {
  SqlValues values;
  // How many values the call gave. An array longer than any statement's parameter count is not
  // converted (it could only fail the count), so then this exceeds values.size().
  std::size_t received = 0;
};

// The most parameters a statement can have.
inline constexpr std::size_t kMaxParameters = 32766;

// One array argument binds its elements; otherwise every argument is one value.
NapiResult<Unit> collect_bind_values(napi_env env, const napi_value* args, std::size_t count, BindValues& out);

}  // namespace quenzar::addon::db
