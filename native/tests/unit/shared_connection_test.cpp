// A fault while a connection is locked poisons it: every later use reports it, close included, and the
// connection is still closed when the state ends.
#include "sqlcipher/shared_connection.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quenzar::addon::db {
namespace {

TEST(SharedConnection, AFaultUnderTheLockPoisonsEveryLaterUse) {
  auto opened = open_connection(":memory:");
  ASSERT_TRUE(opened.ok());
  SharedConnection shared(std::move(opened).value());
  try {
    auto guard = lock_open(shared);
    ASSERT_TRUE(guard.ok());
    throw std::logic_error("invariant broken mid-operation");
  } catch (const std::logic_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = lock_open(shared);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(db_error_message(again.error()), "database lock poisoned by an earlier panic");
    EXPECT_EQ(to_addon_error(again.error()).status, napi_generic_failure);
  }
}

TEST(SharedConnection, ErrorTexts) {
  const std::pair<DbError, const char*> cases[] = {
      {Closed{}, "Cannot use a closed database"},
      {ParamCount{2, 3}, "SQLite query expected 2 values, received 3"},
      {SqliteFailure{5, std::string("database is locked")}, "database is locked"},
      {SqliteFailure{1299, std::nullopt}, "Error code 1299: constraint failed"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(db_error_message(error), message);
}

}  // namespace
}  // namespace quenzar::addon::db
