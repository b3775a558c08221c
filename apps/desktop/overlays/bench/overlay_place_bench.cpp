// overlay_place round trip (task -> main thread -> answer) on a real GTK display, with the main
// loop idle and with it busy (a source that works 2 ms per turn), against a bare hand-over to the
// main thread and back as the baseline. Run under a display: tests/rigs/xvfb-session overlay_place_bench
// The layer-shell branch runs with no-op entry points, so every GTK call of a placement is made.
#include "apps/desktop/overlays/placement.hpp"
#include "platform/webview/main_call.hpp"
#include "platform/webview/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace {

using namespace quenzar;
using namespace quenzar::overlays;

void no_monitor(GtkWindow*, GdkMonitor*) {}
void no_margin(GtkWindow*, int, int) {}

struct Bench {
  fw::Runtime runtime{2};
  std::shared_ptr<OverlayState> state = std::make_shared<OverlayState>();
  GtkWindow* hud = nullptr;
};
Bench* bench = nullptr;

// The busy main loop: every turn it gets, a source works for 2 ms.
gboolean work_a_while(gpointer) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (std::chrono::steady_clock::now() < until) {
  }
  return G_SOURCE_CONTINUE;
}

// Keeps the main loop busy for its life when `on`.
struct BusyMainLoop {
  GSource* source = nullptr;
  explicit BusyMainLoop(bool on) {
    if (!on) return;
    source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, work_a_while, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
  }
  ~BusyMainLoop() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
  }
};

template <class T>
T wait(boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(
      *boost::asio::co_spawn(bench->runtime.executor(), wrapped(std::move(task)), boost::asio::use_future).get());
}

boost::asio::awaitable<Result<int>> hand_over() {
  const auto work = [] { return 1; };
  co_return co_await fw::call_on_main(work);
}

void BM_HandOver(benchmark::State& s) {
  BusyMainLoop busy(s.range(0) != 0);
  for (auto _ : s) benchmark::DoNotOptimize(wait(hand_over()));
}

void BM_OverlayPlace(benchmark::State& s) {
  BusyMainLoop busy(s.range(0) != 0);
  int x = 0;
  for (auto _ : s) {
    PlaceContext context{bench->state, [](std::string_view) { return bench->hud; }, fw::post_to_main_thread,
                         bench->runtime.blocking_executor()};
    auto answer = wait(overlay_place(context, PlaceRequest{"hud", (x++ % 900), 100, 300, 100}));
    if (!answer.ok() || !answer.value()) s.SkipWithError("no position");
  }
}

BENCHMARK(BM_HandOver)->Arg(0)->Arg(1)->ArgName("busy")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverlayPlace)->Arg(0)->Arg(1)->ArgName("busy")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  benchmark::Initialize(&argc, argv);
  Bench b;
  bench = &b;
  b.hud = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  LayerShellApi api;
  api.set_monitor = no_monitor;
  api.set_margin = no_margin;
  b.state->gdk_wayland.set(true);
  b.state->layer_shell.set(api);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread runner([&] {
    benchmark::RunSpecifiedBenchmarks();
    g_main_loop_quit(loop);
    g_main_context_wakeup(nullptr);
  });
  g_main_loop_run(loop);
  runner.join();
  g_main_loop_unref(loop);
  benchmark::Shutdown();
  return 0;
}
