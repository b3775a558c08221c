// The NativeDatabase class: constructor(path), exec(sql), prepare(sql), close().
#include "frame/callback_frame.hpp"
#include "frame/exports.hpp"
#include "frame/wrapped_object.hpp"
#include "registration.hpp"
#include "sqlcipher/shared_connection.hpp"
#include "sqlcipher/sql_to_js.hpp"
#include "sqlcipher/statement_object.hpp"

namespace quenzar::addon {

namespace {

using namespace db;

// Exposes a database connection to JavaScript as a class whose objects hold a SharedConnection.
// Construction opens the connection and attaches it to the new object; exec and prepare then
// borrow the object and work under the connection's lock. Statement objects made by prepare share
// the same state, so closing the database closes it for them as well. Database failures are turned
// into addon errors on the way out.
const ClassTag kDatabaseClass{"NativeDatabase"};

NapiResult<napi_value> db_construct(napi_env env, napi_callback_info info) {
  QZ_CHECK(require_construct_call(env, info, kDatabaseClass));
  QZ_TRY(CallFrame<1> frame, read_call<1>(env, info));
  QZ_TRY(std::string path, read_string(env, frame.args[0]));
  DbResult<Connection> opened = open_connection(path);
  if (!opened.ok()) return to_addon_error(opened.error());
  auto shared = std::make_shared<SharedConnection>(std::move(opened).value());
  // Reached only after a successful open, so a path that fails to open never gets state attached
  // to its object.
  QZ_CHECK(wrap_new(env, frame.this_arg, kDatabaseClass, std::move(shared)));
  return js_undefined(env);
}

NapiResult<napi_value> db_exec(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<1> frame, read_call<1>(env, info));
  QZ_TRY(std::string sql, read_string(env, frame.args[0]));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kDatabaseClass));
  auto shared = self.state<SharedConnection>();
  DbResult<Changes> changes =
      with_open_connection(*shared, [&](Connection& connection) { return exec_batch(connection, sql); });
  // The lock is already released here; the JavaScript result is built from the copied counts
  // alone.
  if (!changes.ok()) return to_addon_error(changes.error());
  return changes_to_js(env, changes.value());
}

NapiResult<napi_value> db_prepare(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<1> frame, read_call<1>(env, info));
  QZ_TRY(std::string sql, read_string(env, frame.args[0]));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kDatabaseClass));
  auto shared = self.state<SharedConnection>();
  // Only success or an error leaves the lambda: the lease has to end while the lock is held, since
  // ending it touches the connection's cache.
  DbResult<Unit> compiled = with_open_connection(*shared, [&](Connection& connection) -> DbResult<Unit> {
    // Compiled now so that errors surface here; the lease puts it straight into the cache.
    QZ_TRY(StatementLease lease, lease_statement(connection, sql));
    return Unit{};
  });
  if (!compiled.ok()) return to_addon_error(compiled.error());
  // The text is moved only now because the lambda above read it by reference.
  return make_statement_object(env, std::move(shared), std::move(sql));
}

NapiResult<napi_value> db_close(napi_env env, napi_callback_info info) {
  QZ_TRY(CallFrame<0> frame, read_call<0>(env, info));
  QZ_TRY(Borrow self, borrow_this(env, frame.this_arg, kDatabaseClass));
  auto shared = self.state<SharedConnection>();
  // Locks the slot directly instead of using with_open_connection, which would report an already
  // closed database as an error; here a second close simply returns undefined.
  std::optional<SlotGuard> guard = shared->slot.lock();
  if (!guard) return to_addon_error(Poisoned{});
  std::optional<Connection>& slot = **guard;
  if (!slot) return js_undefined(env);
  DbResult<Unit> closed = slot->close();
  // After a failed close the connection stays in the slot, so the database remains usable and
  // close can be called again.
  if (!closed.ok()) return to_addon_error(closed.error());
  // The handle is already null, so destroying the connection closes nothing more. The empty slot
  // is what makes later calls report a closed database.
  slot.reset();
  return js_undefined(env);
}

}  // namespace

NapiResult<Unit> register_database(napi_env env, napi_value exports) {
  return export_class(
      env, exports,
      ClassExport{"NativeDatabase",
                  callback<db_construct>,
                  {{"close", callback<db_close>}, {"exec", callback<db_exec>}, {"prepare", callback<db_prepare>}}});
}

}  // namespace quenzar::addon
