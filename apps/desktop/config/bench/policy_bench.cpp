// Admission of one module call against the program's own policy (hits and misses), against the
// bare key look-up it starts with; and building the catalogue and the tables at start-up,
// against copying the finished result.
#include "apps/desktop/config/app_settings.hpp"
#include "apps/desktop/config/build_app_context.hpp"
#include "apps/desktop/config/embedded_web_assets.hpp"
#include "platform/webview/admission.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quenzar::config;
namespace fw = quenzar::fw;

const fw::CommandPolicy& policy() {
  static const fw::AppSettings settings = to_app_settings(build_app_context(embedded_web_assets()));
  return *settings.policy;
}

struct Call {
  const char* command;
  const char* window;
};
// Hits: one entry; three entries scanned; scope values collected. Misses: no key; a key whose
// entries name other windows; a label of no window.
constexpr Call kCalls[] = {
    {"plugin:event|emit", "main"},   {"plugin:window|is_visible", "pill"}, {"plugin:opener|open_url", "main"},
    {"plugin:window|close", "main"}, {"plugin:window|set_title", "hud"},   {"plugin:window|show", "settings"},
};

void BM_KeyLookup(benchmark::State& state) {
  const Call& c = kCalls[state.range(0)];
  const std::string_view command = c.command;
  for (auto _ : state) benchmark::DoNotOptimize(policy().allowed.find(command));
  state.SetLabel(std::string(c.command) + " from " + c.window);
}
BENCHMARK(BM_KeyLookup)->DenseRange(0, std::size(kCalls) - 1);

void BM_Admit(benchmark::State& state) {
  const Call& c = kCalls[state.range(0)];
  const fw::CallSource source{c.window, c.window, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(fw::admit_module_call(policy(), c.command, source));
  state.SetLabel(std::string(c.command) + " from " + c.window);
}
BENCHMARK(BM_Admit)->DenseRange(0, std::size(kCalls) - 1);

void BM_BuildCatalogue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(permission_catalogue());
}
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);

void BM_CopyCatalogue(benchmark::State& state) {
  const PermissionCatalogue built = permission_catalogue();
  for (auto _ : state) {
    PermissionCatalogue copy = built;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyCatalogue)->Unit(benchmark::kMicrosecond);

void BM_ResolveTables(benchmark::State& state) {
  const PermissionCatalogue catalogue = permission_catalogue();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_capabilities(catalogue, window_capabilities()));
}
BENCHMARK(BM_ResolveTables)->Unit(benchmark::kMicrosecond);

void BM_CopyTables(benchmark::State& state) {
  const ResolvedPolicy built = resolve_capabilities(permission_catalogue(), window_capabilities());
  for (auto _ : state) {
    ResolvedPolicy copy = built;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTables)->Unit(benchmark::kMicrosecond);

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_app_context(embedded_web_assets()));
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
