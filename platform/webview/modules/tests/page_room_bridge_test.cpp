// What a page may hold through the real bridge, in a process of its own: images and stores held by
// id are refused past either bound (the program's own: 128 MiB a window, 256 MiB in all) and given
// back with the page, and answers that finish after their page was replaced are dropped rather than
// kept for the new page.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenzar::fw::testing {
namespace {

bool own_process() { return getenv("QUENZAR_PROBE_PAGE_ROOM") != nullptr; }

// Images (16 MiB of pixels each, from a PNG of a few kilobytes) and stores (counted at the 16 MiB
// their file may reach) are refused once a window holds 128 MiB, to the byte, or the pages 256 MiB;
// the room comes back with a closed rid and with the page.
TEST(PageRoom, ImagesAndStoresHeldByIdStayWithinTheirRoom) {
  if (!own_process()) GTEST_SKIP() << "runs in a process of its own";
  const json png = png_bytes(2048, 2048);
  const auto make_images = [&](const std::string& window, int count) {
    std::vector<json> rids;
    for (int i = 0; i < count; ++i) {
      const json made = calls(window, {{"plugin:image|from_bytes", {{"bytes", png}}}})[0];
      EXPECT_TRUE(matches(ok("<number>"), made)) << window << " " << i << " " << made;
      rids.push_back(made.value("ok", json()));
    }
    return rids;
  };
  const std::vector<json> hud_images = make_images("hud", 8);
  const std::string hud_full = "more than window \"hud\" may hold by id: 128.0 MiB at most, 128.0 MiB held now";
  run_table({
      {"hud", "image|from_bytes", {{"bytes", png}}, err("the image (16.0 MiB) is " + hud_full)},
      {"hud",
       "image|new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}},
       err("the image (0.0 MiB) is " + hud_full)},
      {"hud", "store|load", {{"path", "held.json"}}, err("the store (16.0 MiB) is " + hud_full)},
      {"hud", "resources|close", {{"rid", hud_images[0]}}, ok(nullptr)},
      {"hud", "store|load", {{"path", "held.json"}}, ok("<number>")},
      {"hud", "store|get_store", {{"path", "held.json"}}, ok("<number>")},  // the same rid: no more room
  });
  make_images("pill", 8);
  const std::string all_full = "more than the pages may hold by id in all: 256.0 MiB at most, 256.0 MiB held now";
  run_table({
      {"main", "image|from_bytes", {{"bytes", png}}, err("the image (16.0 MiB) is " + all_full)},
      {"main", "store|get_store", {{"path", "held.json"}}, err("the store (16.0 MiB) is " + all_full)},
      {"main", "app|version", {}, ok("1.2.0")},
  });
  // The hud's page is replaced: what it held goes with it.
  ASSERT_TRUE(reload_page("hud"));
  run_table({
      {"main", "image|from_bytes", {{"bytes", png}}, ok("<number>")},
      {"main", "store|get_store", {{"path", "held.json"}}, ok(nullptr)},  // no window holds it any more
      {"hud", "image|size", {{"rid", hud_images[1]}}, err("unknown resource")},
  });
}

// Holds every thread of the blocking pool until opened, so that work queued meanwhile waits.
class BlockingPoolGate {
 public:
  static constexpr int kThreads = 8;  // the runtime's blocking threads
  explicit BlockingPoolGate(App& app) : app_(app) {
    for (int i = 0; i < kThreads; ++i) boost::asio::post(app.runtime().blocking_executor(), [this] { hold(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return held_ == kThreads; });
  }
  bool all_held() {
    std::lock_guard lock(mutex_);
    return held_ == kThreads;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until everything queued before this call has been done: every thread is here at once.
  bool drained() {
    auto meet = std::make_shared<Meeting>();
    for (int i = 0; i < kThreads; ++i)
      boost::asio::post(app_.runtime().blocking_executor(), [meet] {
        std::unique_lock lock(meet->mutex);
        ++meet->arrived;
        meet->changed.notify_all();
        meet->changed.wait_for(lock, 30s, [&] { return meet->arrived == kThreads; });
      });
    std::unique_lock lock(meet->mutex);
    return meet->changed.wait_for(lock, 60s, [&] { return meet->arrived == kThreads; });
  }
  ~BlockingPoolGate() { open(); }

 private:
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
  };
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [&] { return open_; });
  }
  App& app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// 32 reads of 8 MiB, and the page is reloaded before they are done: their answers are for nobody
// and are dropped as they come, so the new page has the window's whole room for its own (the rig's
// 80 MiB: ten such answers, never fetched here). Kept for the old page, they took it all.
TEST(PageRoom, AnswersForAReplacedPageAreDropped) {
  if (!own_process()) GTEST_SKIP() << "runs in a process of its own";
  const fs::path large = fs::path(getenv("HOME")) / "Downloads" / "eight.bin";
  write_text(large, std::string(std::size_t{8} << 20, 'r'));
  const Call read{"plugin:fs|read_file", {{"path", large.string()}}};
  {
    BlockingPoolGate gate(rig_app());
    ASSERT_TRUE(gate.all_held());
    fire_calls("main", std::vector<Call>(32, read));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(reload_page("main"));
    gate.open();
    ASSERT_TRUE(gate.drained()) << "the reads did not finish";
  }
  for (int i = 0; i < 10; ++i) {
    const json answer = raw_call("main", "ipc://localhost/plugin%3Afs%7Cread_file", read.second.dump());
    const json text = json::parse(answer.value("text", ""), nullptr, false);
    EXPECT_TRUE(answer["status"] == 200 && text.is_object() && text.value("size", 0u) == std::size_t{8} << 20)
        << i << " " << answer;
  }
  ASSERT_TRUE(reload_page("main"));  // what this page kept goes with it
  fs::remove(large);
}

}  // namespace
}  // namespace quenzar::fw::testing
