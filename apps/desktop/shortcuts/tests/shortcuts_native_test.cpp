// The X11 global-shortcut service with the page's accelerators, on a private Xvfb display
// (tests/rigs/xvfb-session), pressed with xdotool.
#include "apps/desktop/shortcuts/native_shortcuts.hpp"
#include "tests/rigs/key_grab_calls.hpp"
#include "tests/rigs/own_xvfb.hpp"
#include "tests/rigs/x11_display_keeper.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

namespace quenzar::shortcuts {
namespace {

using namespace std::chrono_literals;

struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  Delivery sink() {
    return [this](const std::string& accelerator, keygrab::KeyState state) {
      std::lock_guard lock(mutex);
      seen.push_back(accelerator + (state == keygrab::KeyState::Pressed ? " down" : " up"));
      changed.notify_all();
    };
  }
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return seen.size() >= count; });
    return std::exchange(seen, {});
  }
};

void press(const char* keys) { ASSERT_EQ(std::system((std::string("xdotool key ") + keys).c_str()), 0) << keys; }

using test::KeyGrabCalls;

// The page's three calls, each a job through the service's one entry.
Status register_shortcuts(KeyGrabCalls& calls, const std::vector<std::string>& accelerators, Delivery deliver) {
  return calls.wait<Ok>(
      [accelerators, deliver](keygrab::GrabExchange& x) { return register_on(x, accelerators, deliver); },
      [accelerators](keygrab::GrabExchange& x) { (void)unregister_on(x, accelerators); });
}
Status unregister_shortcuts(KeyGrabCalls& calls, const std::vector<std::string>& accelerators) {
  return calls.wait<Ok>([accelerators](keygrab::GrabExchange& x) { return unregister_on(x, accelerators); });
}
bool is_registered(KeyGrabCalls& calls, const std::string& accelerator) {
  auto held =
      calls.wait<bool>([accelerator](keygrab::GrabExchange& x) -> Result<bool> { return x.holds(accelerator); });
  return held && *held;
}

TEST(NativeShortcuts, RegisteredAcceleratorsFireUntilUnregistered) {
  KeyGrabCalls native;
  Deliveries got;
  ASSERT_TRUE(register_shortcuts(native, {"CmdOrCtrl+Alt+N", "Ctrl+Shift+R"}, got.sink()));
  EXPECT_TRUE(is_registered(native, "CmdOrCtrl+Alt+N"));
  press("ctrl+alt+n ctrl+shift+r");
  EXPECT_EQ(got.wait(4), (std::vector<std::string>{"CmdOrCtrl+Alt+N down", "CmdOrCtrl+Alt+N up", "Ctrl+Shift+R down",
                                                   "Ctrl+Shift+R up"}));

  ASSERT_TRUE(unregister_shortcuts(native, {"CmdOrCtrl+Alt+N"}));
  EXPECT_FALSE(is_registered(native, "CmdOrCtrl+Alt+N"));
  press("ctrl+alt+n ctrl+shift+r");
  EXPECT_EQ(got.wait(3, 500ms), (std::vector<std::string>{"Ctrl+Shift+R down", "Ctrl+Shift+R up"}));
}

TEST(NativeShortcuts, AllOrNothing) {
  KeyGrabCalls native;
  Deliveries got;
  struct Case {
    std::vector<std::string> accelerators;
    std::string error;
  } cases[] = {
      {{"Ctrl+Alt+J", "Ctrl+F5"}, "Ctrl+F5 is not a key combination this program can register"},
      {{"Ctrl+Alt+J", "Ctrl+Alt+j"}, "CTRL+ALT+j is already registered as Ctrl+Alt+J"},
  };
  for (const auto& k : cases) {
    auto r = register_shortcuts(native, k.accelerators, got.sink());
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().message(), k.error);
    EXPECT_FALSE(is_registered(native, "Ctrl+Alt+J")) << k.error;
  }
  press("ctrl+alt+j");
  EXPECT_EQ(got.wait(1, 300ms), std::vector<std::string>{});
}

TEST(NativeShortcuts, WithoutADisplayOnlyTheCallsFail) {
  KeyGrabCalls native(":4242");
  auto r = register_shortcuts(native, {"Ctrl+Alt+N"}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot connect to the X display :4242 (xcb error 1)");
  EXPECT_FALSE(is_registered(native, "Ctrl+Alt+N"));
  EXPECT_TRUE(unregister_shortcuts(native, {"Ctrl+Alt+N"}));
}

TEST(NativeShortcuts, ClosingReleasesEverythingAndRefusesLaterRegistrations) {
  KeyGrabCalls native;
  Deliveries got;
  ASSERT_TRUE(register_shortcuts(native, {"Ctrl+Alt+N"}, got.sink()));
  native.service().close();
  EXPECT_FALSE(is_registered(native, "Ctrl+Alt+N"));
  auto r = register_shortcuts(native, {"Ctrl+Alt+N"}, got.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the global-shortcut service has shut down");
  press("ctrl+alt+n");
  EXPECT_EQ(got.wait(1, 300ms), std::vector<std::string>{});
}

// A registration that failed because the X server did not answer in time leaves no key held,
// whether its grab was under way when the server stopped or still waiting behind another.
TEST(NativeShortcuts, ARegistrationThatTimedOutHoldsNoKeyLater) {
  test::OwnXvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  KeyGrabCalls native(x.display(), 2s);
  ASSERT_TRUE(register_shortcuts(native, {"Ctrl+Alt+Q"}, nullptr));  // the display is open

  x.stop();
  for (const char* accelerator : {"Ctrl+Alt+A", "Ctrl+Alt+B"}) {
    auto r = register_shortcuts(native, {accelerator}, nullptr);
    ASSERT_FALSE(r) << accelerator;
    EXPECT_EQ(r.error().message(), "the X server did not answer within 2000 ms") << accelerator;
  }
  x.resume();
  // Answered in order: once this one is, both late grabs have been dealt with.
  ASSERT_TRUE(register_shortcuts(native, {"Ctrl+Alt+C"}, nullptr));
  EXPECT_FALSE(is_registered(native, "Ctrl+Alt+A"));
  EXPECT_FALSE(is_registered(native, "Ctrl+Alt+B"));
  // Nothing holds them on the server either: another client can take them.
  KeyGrabCalls other(x.display(), 2s);
  EXPECT_TRUE(register_shortcuts(other, {"Ctrl+Alt+A", "Ctrl+Alt+B"}, nullptr));
}

// A call made without waiting (the page's) is answered within the limit all the same when the X
// server stops answering, exactly once, and its grab, done after all, holds no key.
TEST(NativeShortcuts, ACallNobodyWaitsForIsAnsweredInTimeAndTakenBack) {
  test::OwnXvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  KeyGrabCalls native(x.display(), 2s);
  ASSERT_TRUE(register_shortcuts(native, {"Ctrl+Alt+Q"}, nullptr));  // the display is open

  x.stop();
  const std::vector<std::string> keys = {"Ctrl+Alt+A"};
  auto answer = native.ask<Ok>(
      [keys](keygrab::GrabExchange& g) { return register_on(g, keys, nullptr); },
      [keys](keygrab::GrabExchange& g) { (void)unregister_on(g, keys); });  // a second answer fails the test
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "no answer while the server was stopped";
  Status late = answer.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the X server did not answer within 2000 ms");
  x.resume();
  ASSERT_TRUE(register_shortcuts(native, {"Ctrl+Alt+C"}, nullptr));
  EXPECT_FALSE(is_registered(native, "Ctrl+Alt+A"));
  KeyGrabCalls other(x.display(), 2s);
  EXPECT_TRUE(register_shortcuts(other, keys, nullptr));
}

}  // namespace
}  // namespace quenzar::shortcuts
