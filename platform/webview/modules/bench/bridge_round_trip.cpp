// Bench: one bridge round trip of plugin:app|version (fetch, admission against the program's own
// command policy, the module's handler, the answer) against the same round trip of a program
// command that answers a constant. The page's clock ticks in whole milliseconds, so calls are
// timed in blocks of 50 one after the other; the figure is the median over the blocks of the time
// per call. The two kinds run in alternating blocks so that drift of the shared machine falls on
// both.
// Run it on a private X server: tests/rigs/xvfb-session build/.../framework_modules_bench [calls]
#include "apps/desktop/config/permissions.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/modules/modules.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace quenzar;
using json = nlohmann::json;

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/bench.js\"></script>"
    "</head><body></body></html>";

constexpr const char* kBench = R"JS(
const q = window.__QUENZAR__;
const calls = Number(new URLSearchParams(location.search).get("calls"));
const block = 50;
const times = { module: [], program: [] };
async function run(kind, command) {
  const start = performance.now();
  for (let i = 0; i < block; ++i) await q.invoke(command, {});
  if (kind) times[kind].push((performance.now() - start) / block);
}
for (let i = 0; i < 4; ++i) await run(null, "plugin:app|version");
for (let done = 0; done < calls; done += block) {
  await run("module", "plugin:app|version");
  await run("program", "constant");
}
await q.invoke("bench_done", times);
)JS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  fw::AppSettings s;
  s.identifier = "com.quenzar.modules-bench";
  s.product_name = "Bench";
  s.version = "1.2.0";
  s.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";
  s.policy = std::make_shared<fw::CommandPolicy>(config::command_policy());
  s.assets = fw::fixed_assets({{"/index.html", kPage}, {"/bench.js", kBench}});
  fw::WindowDefinition main;
  main.label = "main";
  main.url = "/index.html?calls=" + std::to_string(calls);
  s.windows.push_back(main);

  fw::App app(std::move(s));
  fw::modules::register_build_modules(app, {});
  int status = 1;
  app.on_command([&](fw::Invoke call, fw::Reply reply) {
    if (call.command == "constant") return reply.resolve("1.2.0");
    if (call.command != "bench_done") return;
    std::vector<double> module = call.args["module"], program = call.args["program"];
    const double m = median(module) * 1000, p = median(program) * 1000;
    std::printf("calls each: %zu (%zu blocks of 50)\n", module.size() * 50, module.size());
    std::printf("median round trip, plugin:app|version: %.1f us\n", m);
    std::printf("median round trip, program constant:   %.1f us\n", p);
    std::printf("ratio module / program: %.2f\n", p > 0 ? m / p : 0.0);
    status = module.size() * 50 >= static_cast<std::size_t>(calls) ? 0 : 1;
    reply.resolve(nullptr);
    app.exit(status);
  });
  app.run(1, argv);
  return status;
}
