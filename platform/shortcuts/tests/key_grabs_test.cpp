// Key grabs on a private Xvfb display, pressed with xdotool (run under tests/rigs/xvfb-session).
#include "platform/shortcuts/key_grabs.hpp"
#include "tests/rigs/key_grab_calls.hpp"
#include "tests/rigs/x11_display_keeper.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace quenzar::keygrab {
namespace {

using namespace std::chrono_literals;

// What the handlers of one test saw, in order.
struct Seen {
  // Handlers run on the grab thread while `wait` runs on the test's, so `events` is touched only
  // under this lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  // The returned handler keeps a pointer to this object, so the object has to be there for every
  // event the handler can get.
  KeyHandler handler(std::string name) {
    return [this, name](KeyState state) {
      std::lock_guard lock(mutex);
      events.push_back(name + (state == KeyState::Pressed ? " pressed" : " released"));
      changed.notify_all();
    };
  }
  // Waits up to `limit` for `count` events and returns what arrived.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // A timeout is no failure here: the caller compares the list it gets, so a missing event shows
    // up as a shorter list. With a count of 1 and nothing expected, the call lasts the whole
    // limit, then returns an empty list.
    changed.wait_for(lock, limit, [&] { return events.size() >= count; });
    auto out = events;
    // Taking the events away lets the next `wait` count from zero, so each check in a test sees
    // just the presses made since the one before.
    events.clear();
    return out;
  }
};

// The assertion leaves only this function when xdotool fails; the test itself goes on and fails
// again at its next check.
void press(const std::string& keys) { ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << keys; }

KeyChord chord(const std::string& trigger) {
  auto c = chord_from_trigger(trigger);
  EXPECT_TRUE(c) << trigger;
  // A trigger that does not parse is recorded as a failure above, and the empty chord lets the
  // test run on instead of reading a missing value.
  return c.value_or(KeyChord{});
}

// With Lock as 2 and Mod2 as 16 these are 0, 2, 16 and 18: no lock key, Caps Lock, Num Lock where
// it sits on Mod2, and both.
constexpr std::uint16_t kLockCombos[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Another X client, grabbing as a program that does not know about lock keys would, plus the
// lock combinations: whether the server lets it have the key tells who holds it.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    EXPECT_EQ(xcb_connection_has_error(c_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }

  // True when every grab of the key (Control + Alt + keycode, all lock combinations) succeeded.
  bool grab(xcb_keycode_t code, std::uint16_t modifiers) {
    bool all = true;
    for (std::uint16_t lock : kLockCombos) {
      // The checked form waits for the server's verdict on this one grab. The loop goes on after a
      // refusal, so combinations that were granted stay held even when the result is false, until
      // `ungrab` or the disconnect.
      auto* error = xcb_request_check(
          c_, xcb_grab_key_checked(c_, 1, root_, modifiers | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      all = all && !error;
      free(error);
    }
    return all;
  }
  void ungrab(xcb_keycode_t code, std::uint16_t modifiers) {
    for (std::uint16_t lock : kLockCombos) xcb_ungrab_key(c_, code, root_, modifiers | lock);
    // Ungrab requests have no reply. The server handles one client's requests in order, so once it
    // has answered this query the key is free for other connections too.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  // The first keycode whose unshifted symbol is `sym`.
  xcb_keycode_t keycode(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (!reply) {
      ADD_FAILURE() << "no keyboard mapping, connection error " << xcb_connection_has_error(c_);
      // Zero can stand for "not found" because X keycodes start at 8.
      return 0;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    xcb_keycode_t found = 0;
    // Stepping by a whole keycode's worth of symbols looks at column 0 only. With 7 symbols per
    // keycode and a minimum of 8, a match at index 14 gives 8 + 14 / 7 = keycode 10.
    for (int i = 0; i < count && !found; i += reply->keysyms_per_keycode)
      if (syms[i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
    free(reply);
    return found;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

constexpr std::uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

using test::KeyGrabCalls;

// The calls of these tests, each a job through the service's one entry.
Status connect(KeyGrabCalls& calls) {
  return calls.wait<Ok>([](GrabExchange& x) { return x.connect(); });
}
Status grab(KeyGrabCalls& calls, const std::string& name, const KeyChord& chord, KeyHandler handler) {
  // The second function is the undo: should the grab succeed after its deadline, it is released by
  // name, so no key stays held for a call that was answered with an error.
  return calls.wait<Ok>([name, chord, handler](GrabExchange& x) { return x.grab(name, chord, handler); },
                        [name](GrabExchange& x) { (void)x.ungrab(name); });
}
Status ungrab(KeyGrabCalls& calls, const std::string& name) {
  return calls.wait<Ok>([name](GrabExchange& x) { return x.ungrab(name); });
}
bool is_grabbed(KeyGrabCalls& calls, const std::string& name) {
  auto held = calls.wait<bool>([name](GrabExchange& x) -> Result<bool> { return x.holds(name); });
  // A call that fails counts as not held, so a false result alone does not prove that the exchange
  // answered.
  return held && *held;
}

TEST(ChordFromTrigger, PortalTriggerNotation) {
  struct Case {
    const char* trigger;
    // The flags come first, then one space, then the keysym: no modifiers leaves an empty flag
    // part, hence " plus". No value means the trigger must be rejected.
    std::optional<std::string> want;  // "ctrl alt shift logo keysym" flags as letters
  } cases[] = {
      {"CTRL+ALT+n", "ca n"},   {"SHIFT+LOGO+Return", "sl Return"},
      {"plus", " plus"},        {"CTRL+ALT+SHIFT+LOGO+F5", "casl F5"},
      {"", std::nullopt},       {"CTRL+", std::nullopt},
      {"ctrl+n", std::nullopt}, {"HYPER+n", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = chord_from_trigger(k.trigger);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.trigger;
    if (!got) continue;
    std::string flags =
        std::string(got->ctrl ? "c" : "") + (got->alt ? "a" : "") + (got->shift ? "s" : "") + (got->logo ? "l" : "");
    EXPECT_EQ(flags + " " + got->keysym, *k.want) << k.trigger;
  }
}

TEST(X11KeyGrabs, PressAndReleaseReachTheHandlerWhateverTheLockKeys) {
  KeyGrabCalls grabs;
  auto opened = connect(grabs);
  ASSERT_TRUE(opened) << opened.error().message();
  Seen seen;
  ASSERT_TRUE(grab(grabs, "note", chord("CTRL+ALT+n"), seen.handler("note")));
  // This grab needs Shift although the trigger does not name it, which covers the search of the
  // shifted column in `GrabExchange::grab`.
  ASSERT_TRUE(grab(grabs, "record", chord("CTRL+LOGO+plus"), seen.handler("record")));
  EXPECT_TRUE(is_grabbed(grabs, "note"));

  press("ctrl+alt+n");
  EXPECT_EQ(seen.wait(2), (std::vector<std::string>{"note pressed", "note released"}));
  // "plus" sits on the shifted level of its key: the grab includes Shift.
  press("ctrl+super+plus");
  EXPECT_EQ(seen.wait(2), (std::vector<std::string>{"record pressed", "record released"}));
  // Other modifiers, or none, are not this combination.
  press("ctrl+n alt+n n ctrl+alt+shift+n");
  // Silence can only be shown by waiting, so this takes the full 300 ms.
  EXPECT_EQ(seen.wait(1, 300ms), std::vector<std::string>{});

  // Both locks go on first, then Caps Lock goes off to leave Num Lock alone. Each state sends its
  // own modifier bits with the key, so each needs its own grab on the server.
  press("Caps_Lock Num_Lock");
  press("ctrl+alt+n");
  EXPECT_EQ(seen.wait(2), (std::vector<std::string>{"note pressed", "note released"}));
  press("Caps_Lock");
  press("ctrl+alt+n");
  EXPECT_EQ(seen.wait(2), (std::vector<std::string>{"note pressed", "note released"}));
  // Lock state belongs to the display, not to this client, so it is switched back for whatever
  // runs next on the same display.
  press("Num_Lock");
}

TEST(X11KeyGrabs, UngrabReleasesTheKeyForOtherPrograms) {
  OtherClient other;
  // For Latin-1 letters the keysym equals the character code, so a char literal will do.
  xcb_keycode_t j = other.keycode('j');
  ASSERT_NE(j, 0);
  KeyGrabCalls grabs;
  ASSERT_TRUE(connect(grabs));
  Seen seen;
  ASSERT_TRUE(grab(grabs, "note", chord("CTRL+ALT+j"), seen.handler("note")));
  EXPECT_FALSE(other.grab(j, kCtrlAlt)) << "held by us: the server refuses it to others";

  // The other client's grab further down is the real proof: `is_grabbed` reads only the exchange's
  // own map, while the server decides who gets the key.
  ASSERT_TRUE(ungrab(grabs, "note"));
  EXPECT_FALSE(is_grabbed(grabs, "note"));
  press("ctrl+alt+j");
  EXPECT_EQ(seen.wait(1, 300ms), std::vector<std::string>{});
  EXPECT_TRUE(other.grab(j, kCtrlAlt));
  other.ungrab(j, kCtrlAlt);
}

TEST(X11KeyGrabs, ClosingReleasesEveryGrab) {
  OtherClient other;
  xcb_keycode_t j = other.keycode('j');
  {
    // The block ends the life of `grabs` before the other client tries the key; no explicit ungrab
    // is made, so the release has to come from the shutdown.
    KeyGrabCalls grabs;
    ASSERT_TRUE(connect(grabs));
    ASSERT_TRUE(grab(grabs, "note", chord("CTRL+ALT+j"), nullptr));
  }
  EXPECT_TRUE(other.grab(j, kCtrlAlt));
  other.ungrab(j, kCtrlAlt);
}

TEST(X11KeyGrabs, RefusalsLeaveNothingGrabbed) {
  OtherClient other;
  xcb_keycode_t k = other.keycode('k');
  // The other client must hold the key before the service asks for it, or the first case below
  // would succeed.
  ASSERT_TRUE(other.grab(k, kCtrlAlt));
  KeyGrabCalls grabs;
  ASSERT_TRUE(connect(grabs));
  ASSERT_TRUE(grab(grabs, "note", chord("CTRL+ALT+n"), nullptr));

  struct Case {
    const char* name;
    const char* trigger;
    const char* error;
  } cases[] = {
      {"record", "CTRL+ALT+k", "CTRL+ALT+k is taken by another program"},
      {"record", "CTRL+ALT+NoSuchKey", "CTRL+ALT+NoSuchKey: no key is named NoSuchKey"},
      {"note", "CTRL+ALT+m", "note is already registered"},
      {"record", "CTRL+ALT+n", "CTRL+ALT+n is already registered as note"},
  };
  // Each case stops at a different check in `GrabExchange::grab`: the server's refusal, the keysym
  // lookup, the name, and the clash with a combination held here. The name is checked first, so
  // "note" is refused although CTRL+ALT+m is free.
  for (const auto& c : cases) {
    auto r = grab(grabs, c.name, chord(c.trigger), nullptr);
    ASSERT_FALSE(r) << c.trigger;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(is_grabbed(grabs, "record"));
  EXPECT_EQ(ungrab(grabs, "record").error().message(), "record is not registered");
  // The refused grab kept none of its lock combinations: once the other program lets go, the
  // whole key is free again.
  other.ungrab(k, kCtrlAlt);
  // A fresh connection holds nothing itself, so its success shows that neither the service nor the
  // first client kept any of the four combinations. Its grabs go when it disconnects.
  OtherClient third;
  EXPECT_TRUE(third.grab(k, kCtrlAlt));
}

TEST(X11KeyGrabs, NoDisplayIsAClearError) {
  KeyGrabCalls grabs(":4242");
  auto opened = connect(grabs);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "cannot connect to the X display :4242 (xcb error 1)");
}

}  // namespace
}  // namespace quenzar::keygrab
