// A fault while the lock is held marks it; the value is never handed out again.
#include "frame/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quenzar::addon {
namespace {

TEST(PoisonMutex, OrdinaryUseLeavesItUsable) {
  PoisonMutex<int> m(1);
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  auto guard = m.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 2);
}

TEST(PoisonMutex, AnExceptionWhileHeldPoisonsItForGood) {
  PoisonMutex<int> m(1);
  try {
    auto guard = m.lock();
    **guard = 5;
    throw std::logic_error("invariant broken");
  } catch (const std::logic_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock());
  EXPECT_FALSE(m.lock());
}

TEST(PoisonMutex, AnExceptionAfterTheGuardIsGoneDoesNotPoison) {
  PoisonMutex<int> m(1);
  try {
    { auto guard = m.lock(); }
    throw std::runtime_error("later");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace quenzar::addon
