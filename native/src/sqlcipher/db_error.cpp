// A database failure made from SQLite's code and message, and its text for JavaScript.
#include "sqlcipher/db_error.hpp"

#include <sqlite3.h>

namespace quenzar::addon::db {

// Captures SQLite failures as values and turns each kind of database error into the text
// JavaScript sees. The message is copied at once, so sqlite_failure must run before another call
// on the same connection replaces it or the handle is closed.
DbError sqlite_failure(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  if (message) return SqliteFailure{code, std::string(message)};
  return SqliteFailure{code, std::nullopt};
}

std::string db_error_message(const DbError& error) {
  // One overload per alternative of DbError: std::visit will not compile if a new alternative
  // lacks one.
  struct Visitor {
    std::string operator()(const SqliteFailure& e) const {
      if (e.message) return *e.message;
      return "Error code " + std::to_string(e.code) + ": " + sqlite3_errstr(e.code);
    }
    std::string operator()(const Closed&) const { return "Cannot use a closed database"; }
    std::string operator()(const ParamCount& e) const {
      return "SQLite query expected " + std::to_string(e.expected) + " values, received " + std::to_string(e.received);
    }
    std::string operator()(const Poisoned&) const { return "database lock poisoned by an earlier panic"; }
    std::string operator()(const Refused& e) const { return e.message; }
  };
  return std::visit(Visitor{}, error);
}

AddonError to_addon_error(const DbError& error) { return own_error(db_error_message(error)); }

}  // namespace quenzar::addon::db
