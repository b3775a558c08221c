// Tests of the channels, the watch value and the capture threads' names, stacks and stops.
#include "apps/desktop/audio/capture_thread.hpp"
#include "apps/desktop/audio/channel.hpp"
#include "apps/desktop/audio/channel_async.hpp"
#include "apps/desktop/audio/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>

using namespace quenzar::audio;
using namespace std::chrono_literals;

// With room for one value, 1 fills the channel: offer(2) comes back Full at once and 2 is never
// queued, while send(3) waits until recv() takes 1. So the receiver sees 1, then 3.
TEST(Channel, BoundedSendBlocksUntilRoomAndOfferReportsFull) {
  auto [tx, rx] = make_bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(tx.offer(2), OfferResult::Full);
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send(3); });
  // A timeout here means the send has not returned. A slow start of the async thread gives the
  // same result, so load cannot fail this line.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ReceiverDrainsThenSeesEndWhenAllSendersDropped) {
  auto [tx, rx] = make_unbounded<int>();
  // The copy is a second strong sender: resetting tx alone leaves the channel open, and the end
  // shows only after both are gone and both values are drained.
  auto clone = tx;
  tx.send(1);
  tx.reset();
  clone.send(2);
  clone.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, DroppedReceiverUnblocksAndFailsSenders) {
  auto [tx, rx] = make_bounded<int>(1);
  tx.send(1);
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send(2); });
  // Gives the other thread time to block in send. Should it start later, it finds the channel
  // closed and still returns false.
  std::this_thread::sleep_for(20ms);
  rx.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(tx.offer(3), OfferResult::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, WeakSenderOnlyUpgradesWhileAStrongSenderLives) {
  auto [tx, rx] = make_bounded<int>(4);
  auto weak = tx.downgrade();
  auto strong = weak.upgrade();
  ASSERT_TRUE(strong.has_value());
  strong->send(7);
  strong.reset();
  // tx still lives, so dropping `strong` closed nothing. The sender upgraded here is a temporary
  // gone by the end of the statement, which leaves tx as the last one.
  EXPECT_TRUE(weak.upgrade().has_value());
  tx.reset();
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, WaitAnyPicksFirstReadyInOrderAndTimesOut) {
  auto [atx, arx] = make_unbounded<int>();
  auto [btx, brx] = make_unbounded<std::string>();
  EXPECT_EQ(wait_any(std::chrono::steady_clock::now() + 20ms, arx, brx), std::nullopt);
  btx.send("x");
  EXPECT_EQ(wait_any(std::chrono::steady_clock::now() + 1s, arx, brx), 1u);
  atx.send(1);
  // wait_any took nothing, so "x" is still queued and both channels are ready: index 0 wins by
  // argument order.
  EXPECT_EQ(wait_any(std::chrono::steady_clock::now() + 1s, arx, brx), 0u);
  // A wake-up from another thread ends the wait.
  arx.try_recv();
  // Both channels must be empty again, or the next wait would return at once without any wake-up.
  brx.try_recv();
  std::thread later([&atx = atx] {
    std::this_thread::sleep_for(30ms);
    atx.reset();
  });
  EXPECT_EQ(wait_any(std::chrono::steady_clock::now() + 5s, arx, brx), 0u);  // closing counts as ready
  later.join();
}

TEST(Channel, CoroutineAwaitsReceiveAndRoomWithoutBlockingThePool) {
  // With a single pool thread, a receive that blocked it would keep the second coroutine from
  // running, and orx.recv() below would hang.
  boost::asio::thread_pool pool(1);
  auto [tx, rx] = make_bounded<int>(1);
  auto [otx, orx] = make_unbounded<int>();
  std::promise<std::vector<int>> got;
  boost::asio::co_spawn(
      pool,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        std::vector<int> out;
        while (auto v = co_await async_recv(rx, pool.get_executor())) out.push_back(*v);
        got.set_value(out);
      },
      boost::asio::detached);
  // A second coroutine on the same single pool thread must still run: the receiver is parked.
  boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<void> {
        auto tx2 = tx;
        // The channel holds one value, so five sends finish only if the two coroutines take turns
        // on the thread.
        for (int i = 0; i < 5; ++i) co_await async_send(tx2, i, pool.get_executor());
        otx.send(42);
      },
      boost::asio::detached);
  EXPECT_EQ(orx.recv(), 42);
  // The 42 shows that tx2 was copied and all five values were sent. The receive loop ends once tx
  // and tx2 are both gone; with tx kept, the promise would never be set.
  tx.reset();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{0, 1, 2, 3, 4}));
  pool.join();
}

TEST(Watch, ReceiverSeesLatestValueAndChange) {
  auto [tx, rx] = make_watch<std::string>("a");
  // The initial value counts as seen.
  EXPECT_FALSE(rx.has_changed());
  tx.send_replace(" b ");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), " b ");
  EXPECT_FALSE(rx.has_changed());
}

TEST(ThreadNames, TakeEightBytesOfTheSessionId) {
  EXPECT_EQ(capture_thread_name("quenzar-mic-", "0123456789"), "quenzar-mic-01234567");
  // The two-byte character fills bytes 8 and 9, so a cut at eight would split it; it is dropped
  // whole, leaving seven bytes.
  EXPECT_EQ(capture_thread_name("quenzar-mic-", "abcdefg\xC3\xA9z"), "quenzar-mic-abcdefg");
}

TEST(ThreadNames, SpawnedThreadHasTruncatedNameAndLargeStack) {
  std::promise<std::pair<std::string, std::size_t>> seen;
  auto h = quenzar::base::start_thread(
      capture_thread_options(capture_thread_name("quenzar-loopback-", "s\xC3\xA9ssion")), [&](std::stop_token) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        seen.set_value({name, stack});
      });
  ASSERT_TRUE(h.ok()) << h.error().full();
  auto [name, stack] = seen.get_future().get();
  h->join();
  EXPECT_EQ(name, "quenzar-loopbac");  // 15 bytes kept by Linux
  EXPECT_GE(stack, 2u * 1024 * 1024);
}

TEST(CaptureThreadRecord, StopAndJoinEndsAThreadWaitingOnItsStopChannel) {
  auto [stop_tx, stop_rx] = make_bounded<Unit>(1);
  // The thread ignores its stop token and blocks on the channel, so only a value from stop_tx or
  // its closing can let the join return.
  auto h = quenzar::base::start_thread(
      {"t"}, [rx = std::make_shared<Receiver<Unit>>(std::move(stop_rx))](std::stop_token) { rx->recv(); });
  ASSERT_TRUE(h.ok());
  CaptureThread t{std::move(stop_tx), std::move(*h)};
  stop_and_join(t);
  EXPECT_FALSE(t.handle.joinable());
}
