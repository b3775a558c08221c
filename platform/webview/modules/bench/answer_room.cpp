// Bench: what a page that asks for large answers and never fetches them costs the program. Two
// attacks, each beside a probe in another window that makes the same number of plugin:app|version
// calls as on the idle program just before:
//   values: "hud" fills a store with 15.6 MiB and asks for store|values 100 times at once;
//   reads:  "main" asks for an 8 MiB file with plugin:fs|read_file 300 times at once.
// Neither fetches the parts. The figures: the program's resident memory (its peak during the attack
// and what is left after it) over its size before, the kept and refused calls, and the probe's
// 99th percentile and slowest call during the attack over the same idle, each call timed where the
// program gets it (bench_support.hpp).
// Run it on a private X server: tests/rigs/xvfb-session build/.../framework_answer_room_bench
#include "platform/webview/modules/bench/bench_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace quenzar;
using json = nlohmann::json;

namespace {

constexpr int kProbeCalls = 300;

// "bench:probe" makes `calls` calls; "bench:attack" asks for `command` `times` times at once, as a
// page does that never fetches the parts, and reports the statuses. Each reports back through the
// program's own command.
constexpr const char* kBench = R"JS(
const q = window.__QUENZAR__;
await q.listen("bench:probe", async ({ payload }) => {
  for (let i = 0; i < payload.calls; ++i) await q.invoke("plugin:app|version", {});
  await q.invoke("bench_report", { what: "probe" });
});
await q.listen("bench:attack", async ({ payload }) => {
  const url = "ipc://localhost/" + encodeURIComponent(payload.command);
  const ask = async () => {
    const response = await fetch(url, { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" },
                                        body: JSON.stringify(payload.args) });
    const text = await response.text();
    return { status: response.status, text: response.ok ? "" : text };
  };
  const answers = await Promise.all(Array.from({ length: payload.times }, ask));
  const kept = answers.filter((a) => a.status === 200).length;
  const refusal = answers.find((a) => a.status !== 200);
  await q.invoke("bench_report", { what: "attack", kept, refused: answers.length - kept,
                                   refusal: refusal ? refusal.text : "" });
});
await q.listen("bench:fill", async ({ payload }) => {
  const rid = await q.invoke("plugin:store|load", { path: "bench.json", options: { autoSave: false } });
  const value = "v".repeat(payload.bytes / payload.keys);
  for (let i = 0; i < payload.keys; ++i) await q.invoke("plugin:store|set", { rid, key: "k" + i, value });
  await q.invoke("bench_report", { what: "filled", rid });
});
await q.invoke("bench_report", { what: "ready" });
)JS";

using bench::Clock;

// Resident memory now and at its peak since the last reset, in MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Attack {
  const char* name;
  std::string attacker, prober;
  json payload;
};

struct Run {
  int ready = 0;
  std::vector<Attack> attacks;
  std::size_t attack = 0;
  bool idle = true;  // the probe's phase: idle, then beside the attack
  bool probe_done = false, attack_done = false;
  std::vector<Clock::time_point> arrivals;
  std::vector<double> idle_calls;
  double rss_before = 0;
  json result;
  json store_rid;
  int status = 1;
};

void start_attack(fw::App& app, Run& run);

void finish_attack(fw::App& app, Run& run, std::vector<double> calls) {
  const Attack& a = run.attacks[run.attack];
  const double idle99 = bench::quantile(run.idle_calls, 0.99), idle_max = bench::max_of(run.idle_calls);
  const double busy99 = bench::quantile(calls, 0.99), busy_max = bench::max_of(calls);
  const double peak = status_mib("VmHWM:"), after = status_mib("VmRSS:");
  std::printf("%s: %s asked %d times: %d kept, %d refused\n", a.name, a.attacker.c_str(),
              run.result.value("kept", 0) + run.result.value("refused", 0), run.result.value("kept", 0),
              run.result.value("refused", 0));
  if (const std::string refusal = run.result.value("refusal", ""); !refusal.empty())
    std::printf("  refusal: %s\n", refusal.c_str());
  std::printf("  program memory: %.0f MiB before, peak %.0f MiB (ratio %.2f), %.0f MiB after (ratio %.2f)\n",
              run.rss_before, peak, peak / run.rss_before, after, after / run.rss_before);
  std::printf(
      "  %s's %d calls: 99%% %.2f ms idle, %.2f ms during (ratio %.2f); slowest %.2f ms idle, %.2f ms "
      "during (ratio %.2f)\n",
      a.prober.c_str(), kProbeCalls, idle99, busy99, idle99 > 0 ? busy99 / idle99 : 0, idle_max, busy_max,
      idle_max > 0 ? busy_max / idle_max : 0);
  ++run.attack;
  start_attack(app, run);
}

void start_attack(fw::App& app, Run& run) {
  if (run.attack == run.attacks.size()) {
    run.status = 0;
    return app.exit(0);
  }
  run.idle = true;
  run.probe_done = run.attack_done = false;
  app.emit_to(run.attacks[run.attack].prober, "bench:probe", json{{"calls", kProbeCalls}});
}

}  // namespace

int main(int, char** argv) {
  Run run;
  std::string bytes;
  const std::string file = bench::large_download(bytes, 8u << 20);

  fw::App app(bench::two_windows("com.quenzar.answer-room-bench", kBench));
  fw::modules::register_build_modules(app, {});
  bench::time_version_calls(app, run.arrivals);
  app.on_command([&](fw::Invoke call, fw::Reply reply) {
    reply.resolve(nullptr);
    if (call.command != "bench_report") return;
    const std::string what = call.args.value("what", "");
    if (what == "ready") {
      if (++run.ready < 2) return;
      // 15.6 MiB of values in five keys: each set stays below the bridge's 4 MiB body.
      return app.emit_to("hud", "bench:fill", json{{"bytes", 15600 * 1024}, {"keys", 5}});
    }
    if (what == "filled") {
      run.attacks = {
          {"values", "hud", "main",
           json{{"command", "plugin:store|values"}, {"args", {{"rid", call.args["rid"]}}}, {"times", 100}}},
          {"reads", "main", "hud",
           json{{"command", "plugin:fs|read_file"}, {"args", {{"path", file}}}, {"times", 300}}},
      };
      return start_attack(app, run);
    }
    const Attack& a = run.attacks[run.attack];
    if (what == "probe" && run.idle) {
      run.idle_calls = bench::take_intervals(run.arrivals);
      run.idle = false;
      run.rss_before = status_mib("VmRSS:");
      reset_peak();
      app.emit_to(a.prober, "bench:probe", json{{"calls", kProbeCalls}});
      app.emit_to(a.attacker, "bench:attack", a.payload);
      return;
    }
    if (what == "attack") {
      run.result = call.args;
      run.attack_done = true;
    }
    if (what == "probe") run.probe_done = true;
    if (run.probe_done && run.attack_done) finish_attack(app, run, bench::take_intervals(run.arrivals));
  });
  const int ran = app.run(1, argv);
  return ran != 0 ? ran : run.status;
}
