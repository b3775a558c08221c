// The linked library is SQLCipher with the compile-time options every connection relies on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Asks the linked SQLite library about itself: first for its compile-time options, then, through
// an in-memory database, for the provider of its cipher. A build with different settings or
// without SQLCipher fails here and not later in some query. The two tests are independent of each
// other.
TEST(SqlcipherBuild, ReportsTheCompileTimeOptions) {
  const char* options[] = {
      "ATOMIC_INTRINSICS=1",
      "DEFAULT_AUTOVACUUM",
      "DEFAULT_CACHE_SIZE=-2000",
      "DEFAULT_FILE_FORMAT=4",
      "DEFAULT_FOREIGN_KEYS",
      "DEFAULT_JOURNAL_SIZE_LIMIT=-1",
      "DEFAULT_MMAP_SIZE=0",
      "DEFAULT_PAGE_SIZE=4096",
      "DEFAULT_PCACHE_INITSZ=20",
      "DEFAULT_RECURSIVE_TRIGGERS",
      "DEFAULT_SECTOR_SIZE=4096",
      "DEFAULT_SYNCHRONOUS=2",
      "DEFAULT_WAL_AUTOCHECKPOINT=1000",
      "DEFAULT_WAL_SYNCHRONOUS=2",
      "DEFAULT_WORKER_THREADS=0",
      "DIRECT_OVERFLOW_READ",
      "ENABLE_API_ARMOR",
      "ENABLE_COLUMN_METADATA",
      "ENABLE_DBSTAT_VTAB",
      "ENABLE_FTS3",
      "ENABLE_FTS3_PARENTHESIS",
      "ENABLE_FTS5",
      "ENABLE_LOAD_EXTENSION",
      "ENABLE_RTREE",
      "ENABLE_STAT4",
      "EXTRA_INIT=sqlcipher_extra_init",
      "EXTRA_SHUTDOWN=sqlcipher_extra_shutdown",
      "HAS_CODEC",
      "HAVE_ISNAN",
      "MALLOC_SOFT_LIMIT=1024",
      "MAX_ATTACHED=10",
      "MAX_COLUMN=2000",
      "MAX_COMPOUND_SELECT=500",
      "MAX_DEFAULT_PAGE_SIZE=8192",
      "MAX_EXPR_DEPTH=1000",
      "MAX_FUNCTION_ARG=1000",
      "MAX_LENGTH=1000000000",
      "MAX_LIKE_PATTERN_LENGTH=50000",
      "MAX_MMAP_SIZE=0x7fff0000",
      "MAX_PAGE_COUNT=0xfffffffe",
      "MAX_PAGE_SIZE=65536",
      "MAX_SQL_LENGTH=1000000000",
      "MAX_TRIGGER_DEPTH=1000",
      "MAX_VARIABLE_NUMBER=32766",
      "MAX_VDBE_OP=250000000",
      "MAX_WORKER_THREADS=8",
      "MUTEX_PTHREADS",
      "SOUNDEX",
      "SYSTEM_MALLOC",
      "TEMP_STORE=2",
      "THREADSAFE=1",
      "USE_URI",
  };
  std::string reported;
  // sqlite3_compileoption_get returns null past the last option, which ends the loop. Each option
  // gets its own line.
  for (int i = 0; const char* o = sqlite3_compileoption_get(i); ++i) reported += std::string(o) + "\n";
  for (const char* option : options) {
    // The newline in the search pins the end of the value, so "MAX_ATTACHED=10" is not satisfied
    // by a reported "MAX_ATTACHED=100".
    EXPECT_NE(reported.find(std::string(option) + "\n"), std::string::npos) << option << " missing from\n" << reported;
  }
}

TEST(SqlcipherBuild, IsSqlcipherOnOpenSsl) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string provider;
  sqlite3_exec(
      db, "PRAGMA key = 'k'; PRAGMA cipher_provider",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        // Any other value would make sqlite3_exec stop with SQLITE_ABORT.
        return 0;
      },
      &provider, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(provider, "openssl");
}

}  // namespace
