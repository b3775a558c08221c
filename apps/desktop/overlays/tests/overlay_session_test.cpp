// Overlay code on a private X server and session bus (run under xvfb-session): the X11 fallback,
// placement refusals, the hand-over to the main thread, and the extension's bus calls against a
// fake extension (absent, ok, error, stall, a slow answer to the first hud call).
#include "apps/desktop/overlays/backend.hpp"
#include "apps/desktop/overlays/layer_shell.hpp"
#include "apps/desktop/overlays/placement.hpp"
#include "apps/desktop/overlays/tests/gtk_task.hpp"
#include "platform/process/child_env.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

namespace quenzar::overlays {
namespace {

using namespace std::chrono_literals;
using Placed = std::optional<OverlayPosition>;

// Runs the overlay code with real GTK windows and a real session bus. run_task starts a coroutine
// on the runtime and turns the main loop on the test's thread, so closures posted to the main
// thread can run while the test waits. Session holds the state, windows and poster; Extension
// builds on it and sets the Wayland flag, so placement goes on to the bus although the windows are
// on X11. FakeExtension is a child process that records the calls it gets, and tests compare that
// record with the answers.
struct Session : ::testing::Test {
  // GoogleTest runs this before it builds the suite's first fixture, whose members already create
  // GTK windows and so need GTK to be initialised.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  fw::Runtime runtime{2};
  std::shared_ptr<OverlayState> state = std::make_shared<OverlayState>();
  // std::less<> lets the lookup search with a string_view without building a string first.
  std::map<std::string, GtkWindow*, std::less<>> windows{{"hud", test::colored_window("#ff0000", 420, 540)},
                                                         {"pill", test::colored_window("#00ff00", 52, 92)},
                                                         {"notification", test::colored_window("#0000ff", 420, 320)}};
  // A member, so that a test can put in a poster that refuses, drops or counts closures; place
  // copies the current one into its context.
  MainPoster post = fw::post_to_main_thread;

  // GTK keeps its own reference to a top-level window until it is destroyed, so dropping the map's
  // pointers would leave the windows behind for the next test.
  ~Session() override {
    for (auto& [label, w] : windows) gtk_widget_destroy(GTK_WIDGET(w));
  }
  // The closure holds this fixture's address and reads the map at call time, so it must not
  // outlive the fixture. An unknown label gives null.
  WindowLookup lookup() {
    return [this](std::string_view label) -> GtkWindow* {
      auto it = windows.find(label);
      return it == windows.end() ? nullptr : it->second;
    };
  }
  PlaceAnswer place(PlaceRequest request) {
    return test::run_task(
        runtime, overlay_place(PlaceContext{state, lookup(), post, runtime.blocking_executor()}, std::move(request)));
  }
  // The coroutine borrows the state by reference; that holds because run_task does not return
  // normally before the answer is there.
  OverlayBackend backend() {
    return test::run_task(runtime, detect_overlay_backend(*state, runtime.blocking_executor()));
  }
};

TEST_F(Session, X11KeepsTopLevelsTitledAndNeverLoadsTheLibrary) {
  apply_layer_shell(*state, lookup());
  EXPECT_FALSE(state->wayland());
  // Two separate facts: a result was stored, and the stored optional is empty because there is no
  // layer shell on X11.
  ASSERT_NE(state->layer_shell.get(), nullptr);
  EXPECT_FALSE(state->layer_shell.get()->has_value());
  for (auto& [label, window] : windows) EXPECT_STREQ(gtk_window_get_title(window), ("quenzar-" + label).c_str());
  // RTLD_NOLOAD returns a handle just for a library that is already in the process, so null shows
  // that the code did not load it.
  EXPECT_EQ(dlopen(kLayerShellLibrary, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(backend(), OverlayBackend::Toplevel);
  // The desktop string is passed in, so "gnome":true does not depend on the environment the test
  // runs in.
  const auto support = test::run_task(runtime, overlay_support(*state, runtime.blocking_executor(), "ubuntu:GNOME"));
  EXPECT_EQ(overlay_support_json(support).dump(), R"({"backend":"toplevel","wayland":false,"gnome":true})");
}

// On X11 the command sets nothing, so nothing but the label is checked: any size answers null
// and leaves the window as it was.
TEST_F(Session, PlaceRefusesAndAnswersNullOnX11) {
  apply_layer_shell(*state, lookup());
  struct Case {
    PlaceRequest request;
    const char* refusal;  // nullptr: answers null
  };
  // "main" with size 0 by 0 is refused for its label, not its size, and "Hud" shows that labels
  // are compared with case.
  const Case cases[] = {
      {{"main", 1, 2, std::nullopt, std::nullopt}, "not an overlay window: main"},
      {{"Hud", 1, 2, std::nullopt, std::nullopt}, "not an overlay window: Hud"},
      {{"main", 1, 2, 0, 0}, "not an overlay window: main"},
      {{"hud", 1, 2, 2147483647, 10}, nullptr},
      {{"pill", 1, 2, 10, 0}, nullptr},
      {{"hud", 1, 2, 0, std::nullopt}, nullptr},
      {{"hud", 10, 20, 300, 100}, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = place(c.request);
    if (!c.refusal) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_FALSE(got.value());
    } else {
      ASSERT_FALSE(got.ok()) << c.refusal;
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
  // The pill was asked to become 10 by 0 above; it still has the size it was created with.
  int w = 0, h = 0;
  gtk_window_get_size(windows["pill"], &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(52, 92));
}

TEST_F(Session, HandOverFailuresAreThePlainTexts) {
  // Takes placement past the X11 answer of null, so that the hand-over to the main thread decides
  // the result.
  state->gdk_wayland.set(true);
  post = [](std::function<void()>) -> Status { return Error("the main loop has ended"); };
  EXPECT_EQ(place({"hud", 1, 2, std::nullopt, std::nullopt}).error(), "the main loop has ended");
  // The closure is destroyed when the poster returns, along with what it holds for answering. The
  // waiting coroutine has to notice that and end with an error instead of waiting on.
  post = [](std::function<void()> dropped) -> Status { return Ok{}; };  // accepted, never run
  EXPECT_EQ(place({"hud", 1, 2, std::nullopt, std::nullopt}).error(), "channel closed");
}

TEST(LayerShellSymbol, NullAddressAndMissingSymbolAreFailures) {
  void* fixture = dlopen(QUENZAR_NULL_SYMBOL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(fixture, nullptr) << dlerror();
  // dlsym can find a symbol whose address is null. Calling through it would crash, so this counts
  // as a failure with a text of its own.
  auto null_entry = layer_shell_symbol(fixture, "gtk_layer_init_for_window");
  ASSERT_FALSE(null_entry);
  EXPECT_EQ(null_entry.error().full(), "gtk_layer_init_for_window resolved to a null address");
  auto missing = layer_shell_symbol(fixture, "gtk_layer_set_monitor");
  ASSERT_FALSE(missing);
  // The loader puts the library's path in front of its message, so the test looks for the part
  // that does not depend on the path.
  EXPECT_NE(missing.error().full().find("undefined symbol: gtk_layer_set_monitor"), std::string::npos);
  dlclose(fixture);
}

TEST(GnomeDesktop, ItemsOfXdgCurrentDesktop) {
  // The value is split at colons and whole items are compared without case or trimming. "GNOME:"
  // matches by its first item, while "GNOME-Classic" and " GNOME" are different items.
  const std::vector<std::pair<std::string, bool>> cases{
      {"ubuntu:GNOME", true}, {"gnome", true}, {"GNOME:", true}, {"GNOME-Classic", false},
      {" GNOME", false},      {"", false},     {"KDE", false},   {"X-Cinnamon:gNoMe", true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(is_gnome_desktop(value), expected) << value;
}

// The fake extension, started for one test and ended by pid.
class FakeExtension {
 public:
  // Returns once the child has printed "ready", so a test's first bus call cannot come before the
  // fake is up.
  FakeExtension(const std::string& mode, std::filesystem::path record) : record_(std::move(record)) {
    auto command = process::plain_child("/usr/bin/python3");
    command.args = {QUENZAR_FAKE_EXTENSION, mode, record_.string()};
    command.out = process::Stdio::Capture;
    auto child = process::spawn_child(command);
    if (!child) throw std::runtime_error(child.error().full());
    pid_ = child->pid;
    out_ = child->out_fd;
    std::string said;
    char c = 0;
    // Line breaks are skipped and other characters collect in said. If the child prints something
    // else and exits, the loop ends at the end of its output and the exception carries that text.
    while (said != "ready") {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 is the end of the output: the child has closed it, usually by exiting, and
      // will not become ready.
      if (n <= 0) throw std::runtime_error("the fake extension did not start: " + said);
      if (c != '\n') said += c;
    }
  }
  ~FakeExtension() {
    ::kill(pid_, SIGTERM);
    // Waiting here lets a loop over several modes start the next fake after this one has gone, not
    // beside it.
    process::wait_child(pid_, 5000ms);
    ::close(out_);
  }
  // Reads the file anew at each call, so a test can look at the record while the fake is still
  // running.
  std::string calls() const { return quenzar::test::read_file(record_); }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Extension : Session {
  quenzar::test::TempDir dir;
  // Built from dir, which therefore has to stay declared before it.
  std::filesystem::path record = dir.path / "calls";
  Extension() { state->gdk_wayland.set(true); }
};

TEST_F(Extension, AbsentExtensionLeavesTheResizeAndAnswersNull) {
  EXPECT_EQ(backend(), OverlayBackend::Toplevel);
  // The size is set on the window itself and needs no extension, so it changes from 420 by 540 to
  // 300 by 120. The missing extension costs the position alone and is not an error.
  const auto got = place({"hud", 100, 100, 300, 120});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got.value());
  int w = 0, h = 0;
  gtk_window_get_size(windows["hud"], &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(300, 120));
}

// Where the command sets the size itself, it keeps it within 1 to 16384.
TEST_F(Extension, SizesOutOfRangeAreRefusedBeforeAnythingChanges) {
  const struct {
    PlaceRequest request;
    const char* refusal;
  } cases[] = {
      {{"hud", 1, 2, 2147483647, 10}, "width out of range: 2147483647 (allowed 1 to 16384)"},
      {{"pill", 1, 2, 10, 0}, "height out of range: 0 (allowed 1 to 16384)"},
      {{"pill", 1, 2, 0, std::nullopt}, "width out of range: 0 (allowed 1 to 16384)"},
  };
  for (const auto& c : cases) {
    const auto got = place(c.request);
    ASSERT_FALSE(got.ok()) << c.refusal;
    EXPECT_EQ(got.error(), c.refusal);
  }
  // The row with 10 by 0 has a valid width, yet the pill keeps 52 by 92: both sides are checked
  // before the window is resized.
  int w = 0, h = 0;
  gtk_window_get_size(windows["pill"], &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(52, 92));
}

TEST_F(Extension, PlaceMovesToTheClampedTarget) {
  // Started before the detection, which asks the bus and would otherwise answer Toplevel as in the
  // test without an extension.
  FakeExtension fake("ok", record);
  EXPECT_EQ(backend(), OverlayBackend::GnomeExtension);
  // Xvfb's one monitor is 1280x1024.
  const auto got = place({"hud", 5000, 10, 300, 100});
  ASSERT_TRUE(got.ok() && got.value()) << (got.ok() ? "null" : got.error());
  // 1280 - 300 = 980 is the furthest right that a 300 wide window fits; y 10 needs no change. The
  // caller gets the clamped position, the same one that was sent.
  EXPECT_EQ(std::pair(got.value()->x, got.value()->y), std::pair(980, 10));
  EXPECT_TRUE(fake.calls().starts_with("hud 980 10\n")) << fake.calls();
  // Without a position nothing is sent.
  EXPECT_FALSE(place({"pill", 5, std::nullopt, std::nullopt, std::nullopt}).value());
  // The pill's request had an x but no y, which is not a position. The record still holds the
  // single line from the hud, so the detection left no line either.
  const std::string calls = fake.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

TEST_F(Extension, ErrorAndStallAnswerNullWithinTheLimit) {
  for (const char* mode : {"error", "stall"}) {
    FakeExtension fake(mode, record);
    const auto start = std::chrono::steady_clock::now();
    const auto got = place({"notification", 10, 10, 100, 50});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got.value()) << mode;
    // run_task alone would wait for 10 s, so this bound is what shows that the bus call has its
    // own shorter limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << mode;
  }
}

TEST_F(Extension, OneWindowsPlacementsAreSentOneAfterAnother) {
  FakeExtension fake("slow-first-hud", record);
  std::atomic<int> made{0};
  // Counts a closure after it has run, so a changed count means that the placement's work on the
  // main thread is done. The count is held by reference and must outlive the posted closures.
  post = [&](std::function<void()> f) -> Status {
    return fw::post_to_main_thread([&made, f = std::move(f)] {
      f();
      ++made;
    });
  };
  // Made one after another on the main thread: hud (answered slowly), hud again, then pill.
  std::vector<std::future<std::optional<PlaceAnswer>>> answers;
  for (auto [label, x] : {std::pair{"hud", 100}, std::pair{"hud", 101}, std::pair{"pill", 200}}) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its own frame. Captures would live in the lambda object, which is gone at
    // the end of this loop round while the coroutine still runs.
    auto task = [](Extension* self, std::string label, int x) -> boost::asio::awaitable<std::optional<PlaceAnswer>> {
      PlaceContext context{self->state, self->lookup(), self->post, self->runtime.blocking_executor()};
      PlaceRequest request{std::move(label), x, 10, 60, 40};
      co_return co_await overlay_place(std::move(context), std::move(request));
    };
    const int before = made.load();
    answers.push_back(boost::asio::co_spawn(runtime.executor(), task(this, label, x), boost::asio::use_future));
    // Waits until this placement's closure has run before the next one is started. Without it the
    // coroutines could reach the main thread in another order than hud 100, hud 101, pill 200.
    for (int i = 0; i < 5000 && made.load() == before; ++i) test::pump(1ms);
  }
  for (auto& a : answers) {
    // The main loop keeps turning while the answers are awaited; a plain get would block the
    // thread that closures may still need.
    for (int i = 0; i < 5000 && a.wait_for(0ms) != std::future_status::ready; ++i) test::pump(1ms);
    // Fails the test when the rounds have run out, where get would block for good.
    ASSERT_EQ(a.wait_for(0ms), std::future_status::ready);
    const auto answer = *a.get();
    ASSERT_TRUE(answer.ok() && answer.value()) << (answer.ok() ? "null" : answer.error());
  }
  // What the fake saw, in order. The second hud placement is sent only after the first one's
  // answer, and in the order they were made. pill has a queue of its own, so where its one call
  // falls among hud's is not fixed.
  std::vector<std::string> hud;
  int pill = 0;
  std::istringstream in(fake.calls());
  for (std::string line; std::getline(in, line);) {
    if (line == "pill 200 10")
      ++pill;
    else
      hud.push_back(line);
  }
  EXPECT_EQ(pill, 1) << fake.calls();
  // The "answered" line between the two sends is the proof: had the second call gone out while the
  // first was pending, "hud 101 10" would come before it.
  EXPECT_EQ(hud, (std::vector<std::string>{"hud 100 10", "answered hud 100 10", "hud 101 10"})) << fake.calls();
}

TEST(OverlayBus, AFailedFirstConnectionIsFinal) {
  quenzar::test::ScopedEnv env;
  const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(real, nullptr);
  // Copied into a string, because changing the variable below may invalidate the pointer that
  // getenv returned.
  const std::string address = real;
  fw::Runtime runtime{1};
  OverlayState state;
  state.gdk_wayland.set(true);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(test::run_task(runtime, detect_overlay_backend(state, runtime.blocking_executor())),
            OverlayBackend::Toplevel);
  env.set("DBUS_SESSION_BUS_ADDRESS", address);
  quenzar::test::TempDir dir;
  // The address is right again and an extension is there, yet the same state still answers
  // Toplevel: it does not try to connect a second time.
  FakeExtension fake("ok", dir.path / "calls");
  EXPECT_EQ(test::run_task(runtime, detect_overlay_backend(state, runtime.blocking_executor())),
            OverlayBackend::Toplevel);
  // A new state connects without trouble, so the failure is remembered in OverlayState and not for
  // the whole process.
  OverlayState fresh;
  fresh.gdk_wayland.set(true);
  EXPECT_EQ(test::run_task(runtime, detect_overlay_backend(fresh, runtime.blocking_executor())),
            OverlayBackend::GnomeExtension);
}

}  // namespace
}  // namespace quenzar::overlays
