// Bench: does a large file read in one window hold up the others? The "hud" page calls
// plugin:app|version one call after the other, timing each round trip, while the "main" page reads
// an 8 MiB file with plugin:fs|read_file (the largest read the module gives); the same probe runs
// on the idle program in alternating rounds, so that drift of the shared machine falls on both.
// The figure is the slowest call during the reads over the slowest call on the idle program.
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
#include <random>

using namespace quenzar;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 8u * 1024 * 1024;
constexpr int kIdleCalls = 40;

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/bench.js\"></script>"
    "</head><body></body></html>";

// hud: "bench:probe" starts a run of calls that ends after `calls` calls, or when "bench:stop"
// arrives; main: "bench:read" reads the file. Each reports back through the program's own command.
constexpr const char* kBench = R"JS(
const q = window.__QUENZAR__;
let stop = false;
if (q.windowLabel === "hud") {
  await q.listen("bench:stop", () => { stop = true; });
  await q.listen("bench:probe", async ({ payload }) => {
    stop = false;
    const times = [];
    while (!stop && (payload.calls === 0 || times.length < payload.calls)) {
      const start = performance.now();
      await q.invoke("plugin:app|version", {});
      times.push(performance.now() - start);
    }
    await q.invoke("bench_report", { what: "probe", times });
  });
} else {
  await q.listen("bench:read", async ({ payload }) => {
    const bytes = await q.invoke("plugin:fs|read_file", { path: payload.path });
    await q.invoke("bench_report", { what: "read", size: bytes.length });
  });
}
await q.invoke("bench_report", { what: "ready" });
)JS";

struct Run {
  std::vector<double> idle, loaded;  // milliseconds per call
  int ready = 0;
  int round = 0;
  int rounds = 5;
  bool loaded_phase = false;
  bool read_done = false, probe_done = false;
  std::string file;
};

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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

// Idle rounds and loaded rounds take turns; a loaded round ends when both the read and the probe
// have reported.
void next(fw::App& app, Run& run) {
  if (run.round == 2 * run.rounds + 1) return app.exit(0);
  // Round 0 warms the pages and the bridge up and is not counted; then idle and loaded take turns.
  run.loaded_phase = run.round > 0 && run.round % 2 == 0;
  ++run.round;
  run.read_done = run.probe_done = false;
  if (!run.loaded_phase) return app.emit_to("hud", "bench:probe", json{{"calls", kIdleCalls}});
  app.emit_to("hud", "bench:probe", json{{"calls", 0}});
  app.emit_to("main", "bench:read", json{{"path", run.file}});
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.rounds = std::max(1, std::atoi(argv[1]));
  run.file = prepare_download_folder();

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
      run.read_done = true;
      app.emit_to("hud", "bench:stop", nullptr);
    } else if (what == "probe") {
      std::vector<double> times = call.args["times"];
      auto& into = run.loaded_phase ? run.loaded : run.idle;
      if (run.round > 1) into.insert(into.end(), times.begin(), times.end());
      run.probe_done = true;
    }
    if (run.probe_done && (!run.loaded_phase || run.read_done)) next(app, run);
  });
  app.on_run_event([&](fw::App&, fw::RunEvent e) {
    if (e != fw::RunEvent::Exit || run.round <= 2 * run.rounds) return;
    const double idle = max_of(run.idle), loaded = max_of(run.loaded);
    std::printf("rounds: %d idle and %d with an 8 MiB read (%zu and %zu calls)\n", run.rounds, run.rounds,
                run.idle.size(), run.loaded.size());
    std::printf("plugin:app|version from hud, idle:       slowest %.1f ms, median %.1f ms\n", idle, median(run.idle));
    std::printf("plugin:app|version from hud, during read: slowest %.1f ms, median %.1f ms\n", loaded,
                median(run.loaded));
    std::printf("ratio slowest during read / slowest idle: %.2f (goal: at most 3)\n", idle > 0 ? loaded / idle : 0.0);
    status = run.loaded.empty() ? 1 : 0;
  });
  const int ran = app.run(1, argv);
  return ran != 0 ? ran : status;
}
