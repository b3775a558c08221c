#pragma once
// The state behind a NativeDatabase: the connection while open, shared by the database object and by
// every statement function made from it, so the connection outlives a collected database object.
#include "frame/poison_mutex.hpp"
#include "sqlcipher/connection.hpp"
#include "sqlcipher/sql_to_js.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace quenzar::addon::db {

struct SharedConnection {
  // Empty once closed. When the last holder goes, a connection still here is closed.
  PoisonMutex<std::optional<Connection>> slot;

  explicit SharedConnection(Connection connection) : slot(std::move(connection)) {}
};

using SlotGuard = PoisonMutex<std::optional<Connection>>::Guard;

// Locks an open connection: Poisoned or Closed otherwise.
inline DbResult<SlotGuard> lock_open(SharedConnection& shared) {
  std::optional<SlotGuard> guard = shared.slot.lock();
  if (!guard) return DbError(Poisoned{});
  if (!**guard) return DbError(Closed{});
  return std::move(*guard);
}

// Runs `work` on the open connection with the lock held (Poisoned or Closed otherwise). Running out of
// memory there fails the call like an SQLite error does: nothing is left half-changed by it (a statement
// lease puts its statement back, reset, as it unwinds), so the lock is not marked for it and the
// connection stays usable, a transaction it had open included. Any other exception still poisons it.
template <class Work>
auto with_open_connection(SharedConnection& shared, Work&& work) -> decltype(work(std::declval<Connection&>())) {
  QZ_TRY(SlotGuard guard, lock_open(shared));
  try {
    return work(**guard);
  } catch (const std::bad_alloc&) {
    return DbError(Refused{"out of memory"});  // short enough to need no allocation itself
  }
}

// What each statement function holds.
struct StatementHandle {
  std::shared_ptr<SharedConnection> connection;
  std::shared_ptr<const std::string> sql;
  RowBuilder rows;  // used on the JavaScript thread only
};

}  // namespace quenzar::addon::db
