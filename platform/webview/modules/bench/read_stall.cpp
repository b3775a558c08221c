// Bench: does a large file read in one window hold up the others? The "hud" page calls
// plugin:app|version one call after the other, timing each round trip, while the "main" page reads
// an 8 MiB file with plugin:fs|read_file (the largest read the module gives); the same probe runs
// on the idle program in alternating rounds, so that drift of the shared machine falls on both.
// An idle round lasts as long as the read before it took: the slowest of many calls is larger
// than the slowest of few on a loaded machine, so both sides get about as many calls.
// The figure is the slowest call during the reads over the slowest call on the idle program; the
// read's own time is given beside it.
// Both windows use the program's own command policy, and the file lies in the download folder.
// Run it on a private X server: tests/rigs/xvfb-session build/.../framework_read_stall_bench [rounds]
#include "apps/desktop/config/permissions.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/modules/modules.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace quenzar;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 8u * 1024 * 1024;

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/bench.js\"></script>"
    "</head><body></body></html>";

// hud: "bench:probe" starts a run of calls that ends after `ms` milliseconds, or when "bench:stop"
// arrives; main: "bench:read" reads the file. Each reports back through the program's own command.
constexpr const char* kBench = R"JS(
const q = window.__QUENZAR__;
let stop = false;
if (q.windowLabel === "hud") {
  await q.listen("bench:stop", () => { stop = true; });
  await q.listen("bench:probe", async ({ payload }) => {
    stop = false;
    const times = [];
    const begin = performance.now();
    while (!stop && (payload.ms === 0 || performance.now() - begin < payload.ms)) {
      const start = performance.now();
      await q.invoke("plugin:app|version", {});
      times.push(performance.now() - start);
    }
    await q.invoke("bench_report", { what: "probe", times });
  });
} else {
  // One byte in every 4093, summed: a check of the bytes that costs the page (and so the shared
  // web process) next to nothing.
  const sample = (bytes) => {
    let sum = 0;
    for (let i = 0; i < bytes.length; i += 4093) sum = (sum + bytes[i]) % 65521;
    return sum;
  };
  await q.listen("bench:read", async ({ payload }) => {
    const start = performance.now();
    const bytes = await q.invoke("plugin:fs|read_file", { path: payload.path });
    const ms = performance.now() - start;
    await q.invoke("bench_report", { what: "read", size: bytes.length, ms, sum: sample(bytes) });
  });
}
await q.invoke("bench_report", { what: "ready" });
)JS";

struct Run {
  std::vector<double> idle, loaded;  // milliseconds per call
  std::vector<double> reads;         // milliseconds per read
  int ready = 0;
  int round = 0;
  int rounds = 5;
  bool loaded_phase = false;
  bool counted = false;
  double last_read_ms = 0;  // how long the idle round that follows lasts
  bool read_done = false, probe_done = false;
  std::string file;
  unsigned sum = 0;  // of a sample of the file's bytes, as the page must see them
};

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}
double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::string prepare_download_folder() {
  const fs::path home = getenv("HOME");
  const fs::path config = getenv("XDG_CONFIG_HOME") ? fs::path(getenv("XDG_CONFIG_HOME")) : home / ".config";
  fs::create_directories(home / "Downloads");
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  std::string bytes(kFileBytes, '\0');
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  const fs::path file = home / "Downloads/large.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

unsigned sample_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 4093) sum = (sum + static_cast<unsigned char>(bytes[i])) % 65521;
  return sum;
}

// Idle rounds and loaded rounds take turns; a loaded round ends when both the read and the probe
// have reported.
void next(fw::App& app, Run& run) {
  if (run.round == 2 * run.rounds + 1) return app.exit(0);
  // Round 0 warms the pages and the bridge up with a read and is not counted; then idle and
  // loaded take turns.
  run.loaded_phase = run.round % 2 == 0;
  run.counted = run.round > 0;
  ++run.round;
  run.read_done = run.probe_done = false;
  if (!run.loaded_phase) return app.emit_to("hud", "bench:probe", json{{"ms", std::max(1.0, run.last_read_ms)}});
  app.emit_to("hud", "bench:probe", json{{"ms", 0}});
  app.emit_to("main", "bench:read", json{{"path", run.file}});
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.rounds = std::max(1, std::atoi(argv[1]));
  run.file = prepare_download_folder();
  run.sum = sample_of(run.file);

  fw::AppSettings s;
  s.identifier = "com.quenzar.read-stall-bench";
  s.product_name = "Bench";
  s.version = "1.2.0";
  s.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";
  s.policy = std::make_shared<fw::CommandPolicy>(config::command_policy());
  s.assets = fw::fixed_assets({{"/index.html", kPage}, {"/bench.js", kBench}});
  for (const char* label : {"hud", "main"}) {
    fw::WindowDefinition w;
    w.label = label;
    w.url = "/index.html";
    w.width = 400;
    w.height = 300;
    s.windows.push_back(w);
  }

  fw::App app(std::move(s));
  fw::modules::register_build_modules(app, {});
  int status = 1;
  app.on_command([&](fw::Invoke call, fw::Reply reply) {
    reply.resolve(nullptr);
    if (call.command != "bench_report") return;
    const std::string what = call.args.value("what", "");
    if (what == "ready") {
      if (++run.ready == 2) next(app, run);
      return;
    }
    if (what == "read") {
      if (call.args.value("size", 0u) != kFileBytes) {
        std::fprintf(stderr, "the read answered %zu bytes\n", call.args.value("size", std::size_t{0}));
        return app.exit(1);
      }
      if (call.args.value("sum", 0u) != run.sum) {
        std::fprintf(stderr, "the read answered other bytes than the file's\n");
        return app.exit(1);
      }
      run.last_read_ms = call.args.value("ms", 0.0);
      if (run.counted) run.reads.push_back(run.last_read_ms);
      run.read_done = true;
      app.emit_to("hud", "bench:stop", nullptr);
    } else if (what == "probe") {
      std::vector<double> times = call.args["times"];
      auto& into = run.loaded_phase ? run.loaded : run.idle;
      if (run.counted) into.insert(into.end(), times.begin(), times.end());
      run.probe_done = true;
    }
    if (run.probe_done && (!run.loaded_phase || run.read_done)) next(app, run);
  });
  app.on_run_event([&](fw::App&, fw::RunEvent e) {
    if (e != fw::RunEvent::Exit || run.round <= 2 * run.rounds) return;
    const double idle = max_of(run.idle), loaded = max_of(run.loaded);
    const double idle99 = quantile(run.idle, 0.99), loaded99 = quantile(run.loaded, 0.99);
    std::printf("rounds: %d idle and %d with an 8 MiB read (%zu and %zu calls)\n", run.rounds, run.rounds,
                run.idle.size(), run.loaded.size());
    // The 99th percentile beside the slowest: on a busy machine one call held up by the scheduler
    // can make either slowest. The page's clock counts whole milliseconds, so an idle percentile
    // of 1 ms makes their ratio coarse.
    std::printf("plugin:app|version from hud, idle:       slowest %.1f ms, 99%% %.1f ms, median %.1f ms\n", idle,
                idle99, median(run.idle));
    std::printf("plugin:app|version from hud, during read: slowest %.1f ms, 99%% %.1f ms, median %.1f ms\n", loaded,
                loaded99, median(run.loaded));
    std::printf("the 8 MiB read itself:                    median %.1f ms, slowest %.1f ms\n", median(run.reads),
                max_of(run.reads));
    std::printf("ratio slowest during read / slowest idle: %.2f (goal: at most 3)\n", idle > 0 ? loaded / idle : 0.0);
    std::printf("ratio of the 99th percentiles:            %.2f\n", idle99 > 0 ? loaded99 / idle99 : 0.0);
    status = run.loaded.empty() ? 1 : 0;
  });
  const int ran = app.run(1, argv);
  return ran != 0 ? ran : status;
}
