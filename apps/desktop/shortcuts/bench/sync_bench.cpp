// A two-shortcut GNOME keybinding sync through the real gsettings (keyfile backend in a temporary
// directory), against one run of the tool reading the list: the baseline, measured in the same
// rounds with the order of the pair alternated.
//   BM_SyncTwoShortcuts: the sync itself, read-back included, as the blocking pool runs it.
//   BM_SyncCommand: the command as the dispatcher starts it from the main thread. `main_cpu_us` is
//   what the calling (main) thread spends on one sync from the call to the answer (its own CPU
//   time, so waiting costs it nothing); `main_held_us` is how long the call keeps it before it is
//   free again; `answer_ms` is the whole sync until its answer.
// Each figure is the median and the 95th percentile of the rounds; the `ratio` counters divide the
// median by the baseline's median of the same rounds.
#include "apps/desktop/core/command.hpp"
#include "apps/desktop/shell/dispatcher.hpp"
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"
#include "apps/desktop/shortcuts/keybinding_commands.hpp"
#include "apps/desktop/shortcuts/module.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/runtime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace quenzar;
using Clock = std::chrono::steady_clock;

const std::vector<shortcuts::PortalShortcut> kTwo = {{"note", "Ctrl+Alt+N", "Take a note"},
                                                     {"record", "Ctrl+Alt+R", "Start or stop recording"}};

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The samples of one figure, reported as counters `<name>` (median) and `<name>_p95`.
struct Figure {
  std::string name;
  std::vector<double> samples;

  double percentile(double p) const {
    if (samples.empty()) return 0;
    auto sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
  }
  void report(benchmark::State& st) const {
    st.counters[name] = percentile(0.5);
    st.counters[name + "_p95"] = percentile(0.95);
  }
};

// Baseline: one run of the tool reading the keybinding list, wall time in milliseconds.
double one_gsettings_run() {
  auto start = Clock::now();
  benchmark::DoNotOptimize(shortcuts::read_gnome_shortcuts());
  return since_ms(start);
}

// Runs `candidate` and the baseline once per round, the baseline first in even rounds and last in
// odd ones, and reports the baseline's figure beside the candidate's.
void paired_rounds(benchmark::State& st, Figure& baseline, const std::function<void()>& candidate) {
  bool baseline_first = true;
  for (auto _ : st) {
    if (baseline_first) baseline.samples.push_back(one_gsettings_run());
    candidate();
    if (!baseline_first) baseline.samples.push_back(one_gsettings_run());
    baseline_first = !baseline_first;
  }
  baseline.report(st);
}

void BM_SyncTwoShortcuts(benchmark::State& st) {
  Figure baseline{"gsettings_ms", {}}, sync{"sync_ms", {}};
  paired_rounds(st, baseline, [&] {
    auto start = Clock::now();
    auto r = shortcuts::gnome_shortcuts_sync(kTwo);
    sync.samples.push_back(since_ms(start));
    if (!r) st.SkipWithError(r.error().message.c_str());
  });
  sync.report(st);
  st.counters["sync_ratio"] = sync.percentile(0.5) / baseline.percentile(0.5);
}
BENCHMARK(BM_SyncTwoShortcuts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_SyncCommand(benchmark::State& st) {
  fw::App app(fw::AppSettings{"com.quenzar.bench", "Quenzar", {}, {}, {}, 2});
  static const auto module = shortcuts::module();
  auto table = shell::CommandTable::assemble({module});
  if (!table) return st.SkipWithError(table.error().c_str());
  nlohmann::json args = {{"shortcuts", nlohmann::json::array()}};
  for (const auto& s : kTwo)
    args["shortcuts"].push_back({{"id", s.id}, {"accelerator", s.accelerator}, {"description", s.description}});

  Figure baseline{"gsettings_ms", {}}, main_cpu{"main_cpu_us", {}}, main_held{"main_held_us", {}},
      answer{"answer_ms", {}};
  paired_rounds(st, baseline, [&] {
    std::promise<shell::Answer> answered;
    auto answer_future = answered.get_future();
    auto start = Clock::now();
    double cpu_start = thread_cpu_us();
    bool known =
        shell::dispatch(*table, core::CommandCall{"gnome_shortcuts_sync", args, "main", &app},
                        {[&answered](shell::Answer a) { answered.set_value(std::move(a)); }, app.runtime().executor()});
    main_held.samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    auto result = answer_future.get();
    main_cpu.samples.push_back(thread_cpu_us() - cpu_start);
    answer.samples.push_back(since_ms(start));
    if (!known || !result.ok) st.SkipWithError("the sync command failed");
  });
  for (const auto* f : {&main_cpu, &main_held, &answer}) f->report(st);
  st.counters["main_cpu_ratio"] = main_cpu.percentile(0.5) / 1000.0 / baseline.percentile(0.5);
  st.counters["answer_ratio"] = answer.percentile(0.5) / baseline.percentile(0.5);
}
BENCHMARK(BM_SyncCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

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
