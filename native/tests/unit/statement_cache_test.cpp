// The cache keeps at most 128 compiled statements and evicts the least recently used.
#include "sqlcipher/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quenzar::addon::db {
namespace {

// Each ":memory:" connection is a separate database with its own cache, so no test sees statements
// left by another.
Connection open_memory() {
  auto opened = open_connection(":memory:");
  EXPECT_TRUE(opened.ok());
  return std::move(opened).value();
}

// The lease ends on return, which hands the statement back to the cache. The pointer that comes
// out serves only as an identity to compare, not to run.
sqlite3_stmt* lease_and_return(Connection& c, const std::string& sql) {
  auto lease = lease_statement(c, sql);
  EXPECT_TRUE(lease.ok()) << sql;
  return lease.ok() ? lease.value().get() : nullptr;
}

TEST(StatementCache, ReusesTheCompiledStatementForTheTrimmedText) {
  Connection c = open_memory();
  sqlite3_stmt* first = lease_and_return(c, "SELECT 1");
  EXPECT_EQ(lease_and_return(c, "  SELECT 1 \n"), first);
  EXPECT_EQ(c.cache().idle_count(), 1u);
}

TEST(StatementCache, EvictsTheLeastRecentlyUsedBeyond128) {
  Connection c = open_memory();
  sqlite3_stmt* oldest = lease_and_return(c, "SELECT 0");
  sqlite3_stmt* kept = lease_and_return(c, "SELECT 1");
  // "SELECT 0" and "SELECT 1" are already in, so the 126 texts from 2 to 127 fill the cache to
  // exactly 128 with nothing evicted yet.
  for (int i = 2; i < 128; ++i) lease_and_return(c, "SELECT " + std::to_string(i));
  EXPECT_EQ(c.cache().idle_count(), 128u);
  // Touch "SELECT 1" so that "SELECT 0" is the least recently used, then push one more in.
  EXPECT_EQ(lease_and_return(c, "SELECT 1"), kept);
  lease_and_return(c, "SELECT 128");
  EXPECT_EQ(c.cache().idle_count(), 128u);
  EXPECT_FALSE(c.cache().holds_idle("SELECT 0"));
  EXPECT_TRUE(c.cache().holds_idle("SELECT 2"));
  EXPECT_EQ(lease_and_return(c, "SELECT 1"), kept);
  // Only non-null is checked: the new statement may land at the address the evicted one freed, so
  // comparing it with `oldest` would prove nothing. This comes last because leasing the text puts
  // it back in the cache.
  EXPECT_NE(lease_and_return(c, "SELECT 0"), nullptr);  // compiled again
  (void)oldest;
}

TEST(StatementCache, AStatementInUseIsNeverHandedOutTwice) {
  Connection c = open_memory();
  sqlite3_stmt* cached = lease_and_return(c, "SELECT 1");
  {
    auto lease = lease_statement(c, "SELECT 1");
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(lease.value().get(), cached);
    // A leased statement leaves the idle set, which is why the next lease of the same text cannot
    // find it.
    EXPECT_EQ(c.cache().idle_count(), 0u);
    auto second = lease_statement(c, "SELECT 1");  // compiled afresh, dropped when its use ends
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second.value().get(), cached);
  }
  // `second` is destroyed before `lease`, so the fresh copy ends its use while the cached one is
  // still out. The pointer check below shows which of the two stayed.
  EXPECT_EQ(c.cache().idle_count(), 1u);
  EXPECT_EQ(lease_and_return(c, "SELECT 1"), cached);
}

TEST(StatementCache, ReturnedStatementsAreResetWithBindingsCleared) {
  Connection c = open_memory();
  {
    auto lease = lease_statement(c, "SELECT ?");
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(bind_values(lease.value().get(), {SqlValue(std::int64_t{5})}, 1).ok());
    // Stopping at the first row leaves the statement busy, so a missing reset would show in the
    // busy check below.
    ASSERT_EQ(sqlite3_step(lease.value().get()), SQLITE_ROW);
  }
  auto again = lease_statement(c, "SELECT ?");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(sqlite3_stmt_busy(again.value().get()));
  ASSERT_EQ(sqlite3_step(again.value().get()), SQLITE_ROW);
  // An unbound parameter reads as NULL; a leftover binding of 5 would give SQLITE_INTEGER.
  EXPECT_EQ(sqlite3_column_type(again.value().get(), 0), SQLITE_NULL);
}

}  // namespace
}  // namespace quenzar::addon::db
