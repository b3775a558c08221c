#pragma once
// The error of a database operation and the message JavaScript sees for it.
#include "frame/addon_error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

struct sqlite3;

namespace quenzar::addon::db {

// A failure reported by SQLite: its extended result code, and its message when it gave one.
struct SqliteFailure {
  int code;
  std::optional<std::string> message;
};
struct Closed {};
struct ParamCount {
  int expected;
  std::size_t received;
};
struct Poisoned {};
// A failure met while preparing a call, with its complete message.
struct Refused {
  std::string message;
};

using DbError = std::variant<SqliteFailure, Closed, ParamCount, Poisoned, Refused>;

template <class T>
using DbResult = Result<T, DbError>;

// The failure `code` of `db`, with SQLite's current message for it.
DbError sqlite_failure(sqlite3* db, int code);

std::string db_error_message(const DbError& error);

// Every database error reaches JavaScript with code "GenericFailure".
AddonError to_addon_error(const DbError& error);

}  // namespace quenzar::addon::db
