// The context thread: it builds on a thread of its own with an 8 MiB stack, and a failing builder
// ends the process with status 101 and one line.
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace {

using namespace quenzar::config;

// Asks the system for the running thread's real stack size. It gives 0 when the attributes cannot
// be read, which fails the size check; they are destroyed only after a successful read has filled
// them.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  const AppContext ctx = run_on_context_thread([&] {
    // Runs on the context thread and writes to the test's locals, which are read only after the
    // call has returned the builder's record.
    stack = current_stack_size();
    other_thread = !pthread_equal(pthread_self(), caller);
    return build_app_context(embedded_web_assets());
  });
  EXPECT_TRUE(other_thread);
  // 8 * 1024 * 1024 = 8388608; the system may give more than was asked for.
  EXPECT_GE(stack, std::size_t{8388608});
  EXPECT_EQ(ctx.config.windows.size(), 4u);
}

TEST(ContextThread, ReturnsTheRealBuildersRecord) {
  const AppContext ctx = build_app_context_on_thread(embedded_web_assets());
  EXPECT_EQ(ctx.config.identifier, "com.quenzar.desktop");
  // The same address shows that the record refers to the embedded slots and does not copy them.
  EXPECT_EQ(ctx.assets.files.slots.data(), embedded_web_assets().files.slots.data());
}

TEST(ContextThreadDeathTest, BuilderFailureExitsWith101AndOneLine) {
  // This style runs the test binary again for each case, since a plain fork is unreliable once
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<AppContext()> builder;
    const char* pattern;
  };
  // The anchors at both ends allow nothing on standard error but this one line.
  const Case cases[] = {
      {"exception", []() -> AppContext { throw std::logic_error("bad URL"); },
       "^building the application context failed: bad URL\n$"},
      {"multi-line message stays one line", []() -> AppContext { throw std::runtime_error("a\nb"); },
       "^building the application context failed: a b\n$"},
      {"not an exception", []() -> AppContext { throw 7; },
       "^building the application context failed: unknown error\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run_on_context_thread(c.builder), testing::ExitedWithCode(101), c.pattern) << c.name;
  }
}

}  // namespace
