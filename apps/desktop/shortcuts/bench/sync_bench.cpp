// A two-shortcut GNOME keybinding sync through the real gsettings (keyfile backend in a temporary
// directory): its wall time against one run of the tool (the baseline of the same run), and the
// time the calling (main) thread spends on the command, which starts a task and returns.
#include "apps/desktop/core/command.hpp"
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"
#include "apps/desktop/shortcuts/keybinding_commands.hpp"
#include "apps/desktop/shortcuts/module.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace {

using namespace quenzar;
using Clock = std::chrono::steady_clock;

const std::vector<shortcuts::PortalShortcut> kTwo = {{"note", "Ctrl+Alt+N", "Take a note"},
                                                     {"record", "Ctrl+Alt+R", "Start or stop recording"}};

// Baseline: one run of the tool reading the keybinding list.
void BM_OneGsettingsRun(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(shortcuts::read_gnome_shortcuts());
}
BENCHMARK(BM_OneGsettingsRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sync itself, read-back included, as the blocking pool runs it.
void BM_SyncTwoShortcuts(benchmark::State& st) {
  for (auto _ : st) {
    auto r = shortcuts::gnome_shortcuts_sync(kTwo);
    if (!r) st.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_SyncTwoShortcuts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command as the dispatcher starts it from the main thread: the measured time is what the
// calling thread spends before it is free again; the counter is the wall time to the answer.
void BM_SyncCommandOnMainThread(benchmark::State& st) {
  fw::App app(fw::AppSettings{"com.quenzar.bench", "Quenzar", {}, {}, {}, 2});
  const core::TaskBody* body = nullptr;
  static const auto module = shortcuts::module();
  for (const auto& row : module.commands)
    if (row.name == "gnome_shortcuts_sync") body = &std::get<core::TaskBody>(row.body);
  nlohmann::json args = {{"shortcuts", nlohmann::json::array()}};
  for (const auto& s : kTwo)
    args["shortcuts"].push_back({{"id", s.id}, {"accelerator", s.accelerator}, {"description", s.description}});
  double wall_ms = 0;
  for (auto _ : st) {
    std::promise<void> answered;
    auto start = Clock::now();
    core::CommandCall call{"gnome_shortcuts_sync", args, "main", &app};
    boost::asio::co_spawn(app.runtime().executor(), (*body)(std::move(call)),
                          [&answered](std::exception_ptr, core::CommandResult) { answered.set_value(); });
    auto returned = Clock::now();
    answered.get_future().wait();
    wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    st.SetIterationTime(std::chrono::duration<double>(returned - start).count());
  }
  st.counters["wall_ms"] = benchmark::Counter(wall_ms / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_SyncCommandOnMainThread)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  auto dir = std::filesystem::temp_directory_path() / ("quenzar-sync-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
}
