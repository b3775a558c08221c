#pragma once
// One SQLite connection with its statement cache, and the operations run on it while its lock is held.
#include "sqlcipher/db_error.hpp"
#include "sqlcipher/sql_value.hpp"
#include "sqlcipher/statement_cache.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quenzar::addon::db {

inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  // Closes like close_connection would, ignoring a failure.
  ~Connection();

  sqlite3* handle() const { return handle_; }
  StatementCache& cache() { return cache_; }

  // Flushes the cache and closes the handle; on failure the handle stays open (with an empty cache).
  DbResult<Unit> close();

 private:
  sqlite3* handle_;
  StatementCache cache_;
};

// Opens (or creates) `path`, which may be a URI file name, with a 5000 ms busy timeout.
DbResult<Connection> open_connection(const std::string& path);

// Runs every statement of `sql` in order; stops at the first failure, keeping what ran before it.
DbResult<Changes> exec_batch(Connection& connection, std::string_view sql);

// The changes since `start` (a reading of sqlite3_total_changes64) and the last insert rowid.
Changes changes_since(sqlite3* db, std::int64_t start);
std::int64_t total_changes(sqlite3* db);

// A compiled statement taken from the cache (or compiled now) for one use; back into the cache, reset
// and with its bindings cleared, when the lease ends.
class StatementLease {
 public:
  StatementLease(Connection& connection, StatementCache::Entry* entry) : connection_(&connection), entry_(entry) {}
  StatementLease(StatementLease&& other) noexcept
      : connection_(other.connection_), entry_(std::exchange(other.entry_, nullptr)) {}
  StatementLease& operator=(StatementLease&&) = delete;
  StatementLease(const StatementLease&) = delete;
  ~StatementLease();

  sqlite3_stmt* get() const { return entry_->statement; }

 private:
  Connection* connection_;
  StatementCache::Entry* entry_;
};

// Compiles through the cache: "SQL is empty or comment only" and "Multiple statements provided" refuse
// texts that do not hold exactly one statement.
DbResult<StatementLease> lease_statement(Connection& connection, std::string_view sql);

// Checks the parameter count against `received` and binds value i to parameter i.
DbResult<Unit> bind_values(sqlite3_stmt* statement, const SqlValues& values, std::size_t received);

// Runs a bound statement: the first row only, or every row, or no rows kept at all.
enum class RowsWanted { First, All };
// Fills `set` in place (row sets are kept off the heap when small, so they are not moved around).
DbResult<Unit> read_rows(sqlite3_stmt* statement, RowsWanted wanted, RowSet& set);
DbResult<Unit> step_to_end(sqlite3_stmt* statement);

}  // namespace quenzar::addon::db
