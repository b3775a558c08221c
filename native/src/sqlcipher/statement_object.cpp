// The statement functions get, all and run: one native call that binds, steps and converts under the
// connection's lock, wrapped by a small JavaScript maker into the object `prepare` returns.
#include "sqlcipher/statement_object.hpp"

#include "frame/callback_frame.hpp"
#include "sqlcipher/js_to_sql.hpp"
#include "sqlcipher/sql_to_js.hpp"

#include <array>
#include <vector>

namespace quenzar::addon::db {

namespace {

enum class Mode { Get, All, Run };

struct Outcome {
  RowSet rows;
  Changes changes;
};

DbResult<Unit> run_locked(const StatementHandle& handle, Mode mode, const BindValues& values, Outcome& outcome) {
  return with_open_connection(*handle.connection, [&](Connection& connection) -> DbResult<Unit> {
    const std::int64_t start = total_changes(connection.handle());
    // The lease goes back into the cache before the lock is released.
    QZ_TRY(StatementLease lease, lease_statement(connection, *handle.sql));
    QZ_CHECK(bind_values(lease.get(), values.values, values.received));
    if (mode == Mode::Run) {
      QZ_CHECK(step_to_end(lease.get()));
      outcome.changes = changes_since(connection.handle(), start);
    } else {
      QZ_CHECK(read_rows(lease.get(), mode == Mode::Get ? RowsWanted::First : RowsWanted::All, outcome.rows));
    }
    return Unit{};
  });
}

NapiResult<napi_value> rows_to_js(napi_env env, Mode mode, StatementHandle& handle, RowSet& set) {
  if (mode == Mode::Get && set.rows.empty()) {
    napi_value null_value = nullptr;
    QZ_CHECK(check(api.napi_get_null(env, &null_value), "Failed to create napi null value"));
    return null_value;
  }
  napi_value array = nullptr;
  if (set.rows.empty()) {
    // No row, so no column names were read: the kept row builder stays as it is.
    QZ_CHECK(check(api.napi_create_array_with_length(env, 0, &array), "Failed to create napi Array"));
    return array;
  }
  QZ_TRY(napi_value builder, row_builder(env, handle.rows, set.names));
  if (mode == Mode::Get) return build_row(env, builder, set.rows.front());
  QZ_CHECK(check(api.napi_create_array_with_length(env, set.rows.size(), &array), "Failed to create napi Array"));
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    QZ_TRY(napi_value row, build_row(env, builder, set.rows[i]));
    if (napi_status status = api.napi_set_element(env, array, static_cast<std::uint32_t>(i), row); status != napi_ok) {
      return AddonError{status, "Failed to set element with index `" + std::to_string(i) + "`"};
    }
  }
  return array;
}

// The statement functions call here as (handle, count, values...): the first four values always in
// place (undefined past the count), or, when there are more, the call's own `arguments` object, whose
// elements are read here: spreading it in JavaScript would go through the array iterator, which any
// script of the process can replace.
template <Mode M>
NapiResult<napi_value> statement_call(napi_env env, napi_callback_info info) {
  constexpr std::size_t kLeading = 2;
  constexpr std::size_t kInPlace = 4;
  std::array<napi_value, kLeading + kInPlace> first{};
  std::size_t argc = first.size();
  QZ_CHECK(check(api.napi_get_cb_info(env, info, &argc, first.data(), nullptr, nullptr), "napi_get_cb_info failed"));
  void* data = nullptr;
  std::uint32_t count = 0;
  QZ_CHECK(check(api.napi_get_value_external(env, first[0], &data), "napi_get_cb_info failed"));
  QZ_CHECK(check(api.napi_get_value_uint32(env, first[1], &count), "napi_get_cb_info failed"));
  std::vector<napi_value> more;
  const napi_value* args = first.data() + kLeading;
  if (count > kInPlace) {
    more.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      QZ_CHECK(check(api.napi_get_element(env, first[kLeading], i, &more[i]), "napi_get_cb_info failed"));
    }
    args = more.data();
  }
  auto* handle = static_cast<StatementHandle*>(data);
  BindValues values;
  QZ_CHECK(collect_bind_values(env, args, count, values));

  Outcome outcome;
  DbResult<Unit> ran = run_locked(*handle, M, values, outcome);
  if (!ran.ok()) return to_addon_error(ran.error());
  if constexpr (M == Mode::Run) {
    return changes_to_js(env, outcome.changes);
  } else {
    return rows_to_js(env, M, *handle, outcome.rows);
  }
}

// Runs in the garbage collector's own callback (see the module's API version): it touches no JavaScript
// value, so a handle's memory goes as soon as its function is collected, in a loop that never yields too.
void free_handle(node_api_basic_env, void* data, void*) { delete static_cast<StatementHandle*>(data); }

struct StatementFunction {
  const char* name;
  napi_callback callback;
};

constexpr std::array<StatementFunction, 3> kFunctions = {{
    {"get", callback<statement_call<Mode::Get>>},
    {"all", callback<statement_call<Mode::All>>},
    {"run", callback<statement_call<Mode::Run>>},
}};

// Made once per environment from the three native functions of kFunctions, in that order; what it
// returns makes one statement object from three handles. A function made with napi_create_function for
// each statement would cost a function template of its own in the engine's old generation, which only
// a full collection reclaims (about 1 KiB each: 300 MiB at the peak of 300,000 prepare() calls in a
// loop); these closures are ordinary young objects. Up to four values are passed in place, so the
// common calls build no array.
constexpr const char* kMakerSource = R"((function (nativeGet, nativeAll, nativeRun) {
  'use strict';
  return function (getHandle, allHandle, runHandle) {
    return {
      get: function get() {
        const n = arguments.length;
        return n > 4 ? nativeGet(getHandle, n, arguments)
                     : nativeGet(getHandle, n, arguments[0], arguments[1], arguments[2], arguments[3]);
      },
      all: function all() {
        const n = arguments.length;
        return n > 4 ? nativeAll(allHandle, n, arguments)
                     : nativeAll(allHandle, n, arguments[0], arguments[1], arguments[2], arguments[3]);
      },
      run: function run() {
        const n = arguments.length;
        return n > 4 ? nativeRun(runHandle, n, arguments)
                     : nativeRun(runHandle, n, arguments[0], arguments[1], arguments[2], arguments[3]);
      },
    };
  };
}))";

NapiResult<napi_value> statement_maker(napi_env env) {
  return env_value(env, "statement functions", [&]() -> NapiResult<napi_value> {
    QZ_TRY(napi_value factory, env_function(env, kMakerSource));
    std::array<napi_value, kFunctions.size()> natives{};
    for (std::size_t i = 0; i < kFunctions.size(); ++i) {
      QZ_CHECK(check(api.napi_create_function(env, kFunctions[i].name, NAPI_AUTO_LENGTH, kFunctions[i].callback,
                                              nullptr, &natives[i]),
                     std::string("Failed to create function `") + kFunctions[i].name + "`"));
    }
    napi_value maker = nullptr;
    QZ_CHECK(check(api.napi_call_function(env, js_undefined(env), factory, natives.size(), natives.data(), &maker),
                   "Failed to create napi Object"));
    return maker;
  });
}

}  // namespace

NapiResult<napi_value> make_statement_object(napi_env env, std::shared_ptr<SharedConnection> connection,
                                             std::string sql) {
  QZ_TRY(napi_value maker, statement_maker(env));
  auto text = std::make_shared<const std::string>(std::move(sql));
  std::array<napi_value, kFunctions.size()> handles{};
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    auto handle = std::make_unique<StatementHandle>(StatementHandle{connection, text, {}});
    QZ_CHECK(check(api.napi_create_external(env, handle.get(), free_handle, nullptr, &handles[i]),
                   std::string("Failed to create function `") + kFunctions[i].name + "`"));
    handle.release();  // the external's finalizer owns it now
  }
  napi_value object = nullptr;
  QZ_CHECK(check(api.napi_call_function(env, js_undefined(env), maker, handles.size(), handles.data(), &object),
                 "Failed to create napi Object"));
  return object;
}

}  // namespace quenzar::addon::db
