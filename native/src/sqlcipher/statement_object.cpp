#include "statement_object.hpp"

#include "../frame/callback_frame.hpp"
#include "js_to_sql.hpp"
#include "sql_to_js.hpp"

#include <array>
#include <vector>

namespace quenzar::addon::db {

namespace {

enum class Mode { get, all, run };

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
    if (mode == Mode::run) {
      QZ_CHECK(step_to_end(lease.get()));
      outcome.changes = changes_since(connection.handle(), start);
    } else {
      QZ_CHECK(read_rows(lease.get(), mode == Mode::get ? RowsWanted::first : RowsWanted::all, outcome.rows));
    }
    return Unit{};
  });
}

NapiResult<napi_value> rows_to_js(napi_env env, Mode mode, StatementHandle& handle, RowSet& set) {
  if (mode == Mode::get && set.rows.empty()) {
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
  if (mode == Mode::get) return build_row(env, builder, set.rows.front());
  QZ_CHECK(check(api.napi_create_array_with_length(env, set.rows.size(), &array), "Failed to create napi Array"));
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    QZ_TRY(napi_value row, build_row(env, builder, set.rows[i]));
    if (napi_status status = api.napi_set_element(env, array, static_cast<std::uint32_t>(i), row); status != napi_ok) {
      return AddonError{status, "Failed to set element with index `" + std::to_string(i) + "`"};
    }
  }
  return array;
}

template <Mode M>
NapiResult<napi_value> statement_call(napi_env env, napi_callback_info info) {
  constexpr std::size_t kFirstRead = 4;
  std::array<napi_value, kFirstRead> first{};
  std::size_t argc = kFirstRead;
  void* data = nullptr;
  QZ_CHECK(check(api.napi_get_cb_info(env, info, &argc, first.data(), nullptr, &data), "napi_get_cb_info failed"));
  std::vector<napi_value> more;
  const napi_value* args = first.data();
  if (argc > kFirstRead) {
    more.resize(argc);
    QZ_CHECK(check(api.napi_get_cb_info(env, info, &argc, more.data(), nullptr, nullptr), "napi_get_cb_info failed"));
    args = more.data();
  }
  auto* handle = static_cast<StatementHandle*>(data);
  BindValues values;
  QZ_CHECK(collect_bind_values(env, args, argc, values));

  Outcome outcome;
  DbResult<Unit> ran = run_locked(*handle, M, values, outcome);
  if (!ran.ok()) return to_addon_error(ran.error());
  if constexpr (M == Mode::run) {
    return changes_to_js(env, outcome.changes);
  } else {
    return rows_to_js(env, M, *handle, outcome.rows);
  }
}

void free_handle(napi_env env, void* data, void*) {
  auto* handle = static_cast<StatementHandle*>(data);
  release_row_builder(env, handle->rows);
  delete handle;
}

struct StatementFunction {
  const char* name;
  napi_callback callback;
};

constexpr std::array<StatementFunction, 3> kFunctions = {{
    {"get", callback<statement_call<Mode::get>>},
    {"all", callback<statement_call<Mode::all>>},
    {"run", callback<statement_call<Mode::run>>},
}};

}  // namespace

NapiResult<napi_value> make_statement_object(napi_env env, std::shared_ptr<SharedConnection> connection,
                                             std::string sql) {
  napi_value object = nullptr;
  QZ_CHECK(check(api.napi_create_object(env, &object), "Failed to create napi Object"));
  auto text = std::make_shared<const std::string>(std::move(sql));
  for (const StatementFunction& entry : kFunctions) {
    const std::string failure = std::string("Failed to create function `") + entry.name + "`";
    auto handle = std::make_unique<StatementHandle>(StatementHandle{connection, text, {}});
    napi_value function = nullptr;
    QZ_CHECK(check(api.napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, handle.get(), &function),
                   failure));
    // Once the finalizer is attached it owns the handle; without it the function keeps a pointer that
    // must stay valid, so the handle is then left alive rather than freed.
    StatementHandle* raw = handle.release();
    QZ_CHECK(check(api.napi_add_finalizer(env, function, raw, free_handle, nullptr, nullptr), failure));
    napi_value key = nullptr;
    QZ_CHECK(check(api.napi_create_string_utf8(env, entry.name, NAPI_AUTO_LENGTH, &key), failure));
    QZ_CHECK(check(api.napi_set_property(env, object, key, function), failure));
  }
  return object;
}

}  // namespace quenzar::addon::db
