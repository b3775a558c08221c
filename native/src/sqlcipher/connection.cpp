// Opening a connection, running a batch of SQL, leasing cached statements, binding values, reading
// rows and change counts, with each failure as the database's own code and text.
#include "sqlcipher/connection.hpp"

#include "sqlcipher/utf8_text.hpp"
#include "platform/base/gcc_false_warnings.hpp"

#include <sqlite3.h>

namespace quenzar::addon::db {

namespace {

// Opens SQLite connections and runs SQL on them by two routes. exec_batch compiles, runs and
// finalizes each statement of a text in turn, bypassing the cache. The other route goes through
// lease_statement, then bind_values, then read_rows or step_to_end, and the end of the lease hands
// the statement back to the cache. Connections are opened with SQLITE_OPEN_NOMUTEX, so SQLite does
// not serialize calls on them and callers must hold the connection's lock throughout. Failures are
// captured before any cleanup call, because SQLite keeps only the latest message per connection.
constexpr int kFlagsWithExtendedCodes =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kFlagsWithoutExtendedCodes =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Two checks are needed: sqlite3_threadsafe reports only how the library was compiled, while
// allocating a mutex shows whether threading was turned off at run time.
bool library_is_single_threaded() {
  if (sqlite3_threadsafe() == 0) return true;
  sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  // A library without mutexes hands out this placeholder instead of a real mutex.
  const bool placeholder = reinterpret_cast<std::uintptr_t>(mutex) == 8;
  sqlite3_mutex_free(mutex);
  return placeholder;
}

DbResult<SqlValue> read_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      // The text must be fetched before its size: this call may convert the value to UTF-8, and
      // sqlite3_column_bytes then counts the converted bytes. The pointer lasts only until the
      // next step or reset, so the bytes are copied out below.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      if (!text) {
        // A null pointer for a TEXT column is ambiguous, so a nonzero size or a pending
        // SQLITE_NOMEM marks it as a failed allocation; otherwise it becomes empty text, not NULL.
        if (size > 0 || sqlite3_errcode(sqlite3_db_handle(statement)) == SQLITE_NOMEM) {
          return DbError(Refused{"out of memory while reading the text at index " + std::to_string(column)});
        }
        return SqlValue(SqlText{});
      }
      std::string_view bytes(text, static_cast<std::size_t>(size));
      // SQLite stores text without validating its encoding, so a malformed value is refused here
      // with its column index.
      if (auto checked = check_utf8(bytes); !checked) {
        return DbError(Refused{checked.error() + " at index " + std::to_string(column)});
      }
      QUENZAR_GCC_FALSE_FREE_NONHEAP_OBJECT_BEGIN
      return SqlValue(SqlText{std::string(bytes)});
      QUENZAR_GCC_FALSE_WARNING_END
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      if (!blob) {
        // SQLite returns a null pointer for a zero-length blob too, so only a nonzero size means
        // that memory ran out.
        if (size > 0)
          return DbError(Refused{"out of memory while reading the blob at index " + std::to_string(column)});
        return SqlValue(SqlBlob{});
      }
      return SqlValue(SqlBlob{std::vector<std::uint8_t>(blob, blob + size)});
    }
    default:
      return SqlValue(SqlNull{});
  }
}

void column_names(sqlite3_stmt* statement, ColumnNames& names) {
  const int count = sqlite3_column_count(statement);
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    // A null name means SQLite could not allocate it. The list then ends short, and read_rows
    // takes its column count from the list, so names and values still line up.
    if (!name) break;
    names.emplace_back(name);
  }
}

}  // namespace

Connection::~Connection() {
  if (!handle_) return;
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so the cache has to
  // be emptied first.
  cache_.clear();
  sqlite3_close(handle_);
}

DbResult<Unit> Connection::close() {
  cache_.clear();
  const int rc = sqlite3_close(handle_);
  // The handle is kept on failure: the message is read from it, and a later close or the
  // destructor can try again. Only success nulls it, which stops the destructor from closing it
  // twice.
  if (rc != SQLITE_OK) return sqlite_failure(handle_, rc);
  handle_ = nullptr;
  return Unit{};
}

DbResult<Connection> open_connection(const std::string& path) {
  // SQLite receives the path as a C string, which would end at the first NUL: "a", NUL, "b" would
  // open "a". Such a path is refused instead, here with position 1.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return DbError(Refused{"nul byte found in provided data at position: " + std::to_string(nul)});
  }
  if (library_is_single_threaded()) {
    return DbError(Refused{"SQLite was compiled or configured for single-threaded use only"});
  }
  // SQLITE_OPEN_EXRESCODE exists from SQLite 3.37.0 on. Older libraries get extended codes
  // switched on after opening, so for them a failed open may carry just the primary code.
  const bool has_exrescode = sqlite3_libversion_number() >= 3037000;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, has_exrescode ? kFlagsWithExtendedCodes : kFlagsWithoutExtendedCodes, nullptr);
  if (rc != SQLITE_OK) {
    if (!db) return DbError(Refused{path});
    // An extended code keeps its primary code in the low byte: SQLITE_CANTOPEN_ISDIR is 526, and
    // 526 & 0xFF is 14, SQLITE_CANTOPEN. That family gets the path added to its message. The error
    // is built before the close because the message belongs to the handle.
    DbError error = (rc & 0xFF) == SQLITE_CANTOPEN ? DbError(Refused{std::string(sqlite3_errmsg(db)) + ": " + path})
                                                   : sqlite_failure(db, rc);
    // A failed open usually still yields a handle, which has to be closed to free it.
    sqlite3_close(db);
    return error;
  }
  if (!has_exrescode) sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    DbError error = sqlite_failure(db, rc);
    sqlite3_close(db);
    return error;
  }
  return Connection(db);
}

std::int64_t total_changes(sqlite3* db) { return sqlite3_total_changes64(db); }

Changes changes_since(sqlite3* db, std::int64_t start) {
  const auto now = static_cast<std::uint64_t>(sqlite3_total_changes64(db));
  const auto from = static_cast<std::uint64_t>(start);
  // With a start of 10 and a total of 13 this reports 3 changes; a total below the start gives 0
  // instead of wrapping around. The rowid belongs to the connection, not to this run, so a batch
  // that inserts nothing still reports that of an earlier insert.
  return Changes{now >= from ? now - from : 0, sqlite3_last_insert_rowid(db)};
}

DbResult<Changes> exec_batch(Connection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  const std::int64_t start = total_changes(db);
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // Compiles just the first statement and sets tail to the text after it. Each statement is
    // compiled after the previous one has run, so an INSERT can use a table created earlier in the
    // same batch.
    int rc = sqlite3_prepare_v3(db, rest, static_cast<int>(end - rest), 0, &statement, &tail);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
    // Whitespace or a comment compiles to no statement at all, which is not an error here.
    if (statement) {
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        DbError error = sqlite_failure(db, rc);
        sqlite3_finalize(statement);
        return error;
      }
      sqlite3_finalize(statement);
    }
    // Without progress the same text would be compiled forever.
    if (!tail || tail == rest) break;
    rest = tail;
  }
  return changes_since(db, start);
}

StatementLease::~StatementLease() {
  // A moved-from lease has no entry, so the statement is released once, by the lease that was
  // moved to.
  if (!entry_) return;
  // The reset ends a run that stopped partway, as read_rows does after a first row. It leaves
  // bindings in place, hence the separate clear, and both come before the release so that the next
  // lease starts fresh.
  sqlite3_reset(entry_->statement);
  sqlite3_clear_bindings(entry_->statement);
  connection_->cache().release(entry_);
}

DbResult<StatementLease> lease_statement(Connection& connection, std::string_view sql) {
  // Trimming lets " SELECT 1 " and "SELECT 1" share one entry. The key is a view into the caller's
  // text, so it is copied when inserted.
  const std::string_view key = trim_unicode_space(sql);
  if (StatementCache::Entry* cached = connection.cache().acquire(key)) return StatementLease(connection, cached);

  sqlite3* db = connection.handle();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  if (!statement) return DbError(Refused{"SQL is empty or comment only"});

  const char* end = key.data() + key.size();
  // The remainder is compiled, not searched for characters: "SELECT 1; -- done" yields no second
  // statement and passes, while "SELECT 1; SELECT 2" is refused. A syntax error in the remainder
  // is reported as SQLite's own failure.
  if (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail), 0, &next, nullptr);
    if (rc != SQLITE_OK) {
      DbError error = sqlite_failure(db, rc);
      sqlite3_finalize(statement);
      return error;
    }
    if (next) {
      sqlite3_finalize(next);
      sqlite3_finalize(statement);
      return DbError(Refused{"Multiple statements provided"});
    }
  }
  StatementCache::Entry* entry = nullptr;
  // Until the insert succeeds no lease covers the statement, so an exception here, such as running
  // out of memory, must finalize it.
  try {
    entry = connection.cache().insert_in_use(std::string(key), statement);
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  return StatementLease(connection, entry);
}

DbResult<Unit> bind_values(sqlite3_stmt* statement, const SqlValues& values, std::size_t received) {
  const int expected = sqlite3_bind_parameter_count(statement);
  // SQLite reports the highest parameter number, so a statement using just ?1 and ?3 expects 3
  // values. The second test covers an oversized array, which collect_bind_values counts without
  // converting.
  if (static_cast<std::size_t>(expected) != received || received != values.size()) {
    return DbError(ParamCount{expected, received});
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
    const int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<SqlNull>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else if (const auto* text = std::get_if<SqlText>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the values may be destroyed before the
      // statement runs.
      rc = sqlite3_bind_text64(statement, index, text->bytes.data(), text->bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<SqlBlob>(&value)) {
      // An empty vector may have a null data pointer, which sqlite3_bind_blob64 would bind as
      // NULL; a zero-length zeroblob keeps the value a blob.
      rc = blob->bytes.empty()
               ? sqlite3_bind_zeroblob(statement, index, 0)
               : sqlite3_bind_blob64(statement, index, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return sqlite_failure(sqlite3_db_handle(statement), rc);
  }
  return Unit{};
}

// Names are taken at the first row, so a result without rows leaves them empty. If a later step or
// value fails, the set keeps what was already added, so its contents count only on success.
DbResult<Unit> read_rows(sqlite3_stmt* statement, RowsWanted wanted, RowSet& set) {
  int columns = 0;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_failure(sqlite3_db_handle(statement), rc);
    // The first step recompiles a statement whose schema changed since it was compiled (by this
    // connection or another): names read before it would be those of the old columns.
    if (set.rows.empty()) {
      column_names(statement, set.names);
      columns = static_cast<int>(set.names.size());
    }
    SqlValues& row = set.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      QZ_TRY(SqlValue value, read_value(statement, i));
      row.push_back(std::move(value));
    }
    if (wanted == RowsWanted::First) break;
  }
  return Unit{};
}

// Rows the statement produces, for example from RETURNING, are stepped over unread, because the
// statement has to reach SQLITE_DONE to complete.
DbResult<Unit> step_to_end(sqlite3_stmt* statement) {
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return sqlite_failure(sqlite3_db_handle(statement), rc);
  }
}

}  // namespace quenzar::addon::db
