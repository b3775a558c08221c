#pragma once
// The state behind a NativeDatabase: the connection while open, shared by the database object and by
// every statement function made from it, so the connection outlives a collected database object.
#include "../frame/poison_mutex.hpp"
#include "connection.hpp"
#include "sql_to_js.hpp"

#include <memory>
#include <optional>
#include <string>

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

// What each statement function holds.
struct StatementHandle {
  std::shared_ptr<SharedConnection> connection;
  std::shared_ptr<const std::string> sql;
  RowBuilder rows;  // used on the JavaScript thread only
};

}  // namespace quenzar::addon::db
