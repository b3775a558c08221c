// Bench: does a large file read in one window hold up the others, and how fast does it arrive?
// Stall: the "hud" page makes the same number of plugin:app|version calls, one after the other,
// on the idle program and while the "main" page reads an 8 MiB file with plugin:fs|read_file
// again and again; the figures are the 99th percentile and the slowest call during the reads over
// the same on the idle program, each call timed where the program gets it (bench_support.hpp). Throughput: the same 8
// MiB read against the same bytes fetched from a bare custom-scheme handler (a memory stream handed to WebKit as it is)
// by the same page; the figure is the bridge's throughput over the bare handler's. Each round runs both pairs, the
// order within each pair alternating from round to round, so that drift of the shared machine falls on both sides. Both
// windows use the program's own command policy, and the file lies in the download folder. Run it on a private X server:
// tests/rigs/xvfb-session build/.../framework_read_stall_bench [rounds]
#include "platform/webview/modules/bench/bench_support.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace quenzar;
using json = nlohmann::json;

namespace {

constexpr std::size_t kFileBytes = 8u * 1024 * 1024;
constexpr int kCallsPerPhase = 300;
constexpr const char* kRawScheme = "bench-raw";

// hud: "bench:probe" makes `calls` calls and reports when they are done. main: "bench:reads" reads the
// file until "bench:stop" arrives, "bench:read" reads it once through the bridge or from the bare
// handler. Each reports back through the program's own command.
constexpr const char* kBench = R"JS(
const q = window.__QUENZAR__;
if (q.windowLabel === "hud") {
  await q.listen("bench:probe", async ({ payload }) => {
    for (let i = 0; i < payload.calls; ++i) await q.invoke("plugin:app|version", {});
    await q.invoke("bench_report", { what: "probe" });
  });
} else {
  // One byte in every 4093, summed: a check of the bytes that costs the page (and so the shared
  // web process) next to nothing.
  const sample = (bytes) => {
    let sum = 0;
    for (let i = 0; i < bytes.length; i += 4093) sum = (sum + bytes[i]) % 65521;
    return sum;
  };
  const readOnce = async (how, path) => {
    const start = performance.now();
    const bytes = how === "bare"
      ? new Uint8Array(await (await fetch("bench-raw://localhost/file")).arrayBuffer())
      : await q.invoke("plugin:fs|read_file", { path });
    return { how, size: bytes.length, ms: performance.now() - start, sum: sample(bytes) };
  };
  let stop = false;
  await q.listen("bench:stop", () => { stop = true; });
  await q.listen("bench:reads", async ({ payload }) => {
    stop = false;
    let reads = 0, last = null;
    while (!stop) {
      last = await readOnce("bridge", payload.path);
      ++reads;
    }
    await q.invoke("bench_report", { what: "reads", reads, ...last });
  });
  await q.listen("bench:read", async ({ payload }) => {
    await q.invoke("bench_report", { what: "read", ...(await readOnce(payload.how, payload.path)) });
  });
}
await q.invoke("bench_report", { what: "ready" });
)JS";

// The steps of one round, in order; odd rounds swap each pair.
enum class Step { Idle, Loaded, Bridge, Bare };

using bench::Clock;

struct Run {
  std::vector<double> idle, loaded;         // milliseconds per call
  std::vector<Clock::time_point> arrivals;  // of the calls of the phase under way
  std::vector<double> bridge, bare;         // milliseconds per read
  int reads_under_load = 0;
  int ready = 0;
  int round = 0;  // round 0 warms the pages, the bridge and the file up and is not counted
  int rounds = 10;
  std::vector<Step> steps;
  std::size_t step = 0;
  bool probe_done = false, reads_done = false;
  std::string file;
  std::shared_ptr<const std::string> bytes;
  unsigned sum = 0;  // of a sample of the file's bytes, as the page must see them
};

unsigned sample_of(const std::string& bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 4093) sum = (sum + static_cast<unsigned char>(bytes[i])) % 65521;
  return sum;
}

// The bare handler: the file's bytes as one memory stream, as WebKit's own example serves a page.
void serve_raw(WebKitURISchemeRequest* request, gpointer data) {
  const auto& bytes = *static_cast<Run*>(data)->bytes;
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", fw::kAppContentOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void start_round(fw::App& app, Run& run);

void next_step(fw::App& app, Run& run) {
  if (run.step == run.steps.size()) return start_round(app, run);
  run.probe_done = run.reads_done = false;
  switch (run.steps[run.step++]) {
    case Step::Idle:
      run.reads_done = true;
      return app.emit_to("hud", "bench:probe", json{{"calls", kCallsPerPhase}});
    case Step::Loaded:
      app.emit_to("main", "bench:reads", json{{"path", run.file}});
      return app.emit_to("hud", "bench:probe", json{{"calls", kCallsPerPhase}});
    case Step::Bridge:
      return app.emit_to("main", "bench:read", json{{"how", "bridge"}, {"path", run.file}});
    case Step::Bare:
      return app.emit_to("main", "bench:read", json{{"how", "bare"}, {"path", run.file}});
  }
}

void start_round(fw::App& app, Run& run) {
  if (run.round == run.rounds + 1) return app.exit(0);
  const bool swap = run.round % 2 == 1;
  run.steps = swap ? std::vector{Step::Loaded, Step::Idle, Step::Bare, Step::Bridge}
                   : std::vector{Step::Idle, Step::Loaded, Step::Bridge, Step::Bare};
  run.step = 0;
  ++run.round;
  next_step(app, run);
}

bool counted(const Run& run) { return run.round > 1; }

// A read's report: the page saw the file's bytes, whole.
bool read_checks_out(fw::App& app, const Run& run, const json& args) {
  if (args.value("size", std::size_t{0}) != kFileBytes) {
    std::fprintf(stderr, "the %s read answered %zu bytes\n", args.value("how", "").c_str(),
                 args.value("size", std::size_t{0}));
    app.exit(1);
    return false;
  }
  if (args.value("sum", 0u) != run.sum) {
    std::fprintf(stderr, "the %s read answered other bytes than the file's\n", args.value("how", "").c_str());
    app.exit(1);
    return false;
  }
  return true;
}

void report(const Run& run) {
  const double idle = bench::max_of(run.idle), loaded = bench::max_of(run.loaded);
  const double idle99 = bench::quantile(run.idle, 0.99), loaded99 = bench::quantile(run.loaded, 0.99);
  std::printf("rounds: %d, each with %d calls idle and %d during 8 MiB reads (%zu and %zu calls, %d reads)\n",
              run.rounds, kCallsPerPhase, kCallsPerPhase, run.idle.size(), run.loaded.size(), run.reads_under_load);
  // On a busy machine one call held up by the scheduler can make either slowest: the percentile
  // is the steadier figure.
  std::printf("plugin:app|version from hud, idle:        99%% %.2f ms, slowest %.2f ms, median %.2f ms\n", idle99, idle,
              bench::median(run.idle));
  std::printf("plugin:app|version from hud, during reads: 99%% %.2f ms, slowest %.2f ms, median %.2f ms\n", loaded99,
              loaded, bench::median(run.loaded));
  std::printf("ratio of the 99th percentiles, during reads / idle: %.2f (goal: at most 3)\n",
              idle99 > 0 ? loaded99 / idle99 : 0.0);
  std::printf("ratio of the slowest calls, during reads / idle:    %.2f\n", idle > 0 ? loaded / idle : 0.0);
  const double bridge = bench::median(run.bridge), bare = bench::median(run.bare);
  std::printf("8 MiB through the bridge:          median %.1f ms, slowest %.1f ms\n", bridge,
              bench::max_of(run.bridge));
  std::printf("8 MiB from a bare scheme handler:  median %.1f ms, slowest %.1f ms\n", bare, bench::max_of(run.bare));
  std::printf("throughput of the bridge / of the bare handler: %.2f (goal: at least 0.5)\n",
              bridge > 0 ? bare / bridge : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.rounds = std::max(1, std::atoi(argv[1]));
  std::string bytes;
  run.file = bench::large_download(bytes, kFileBytes);
  run.sum = sample_of(bytes);
  run.bytes = std::make_shared<const std::string>(std::move(bytes));

  fw::App app(bench::two_windows("com.quenzar.read-stall-bench", kBench, std::string(kRawScheme) + ":"));
  fw::modules::register_build_modules(app, {});
  bench::time_version_calls(app, run.arrivals);
  app.on_setup([&run](fw::App& a) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(a.web_view("main")));
    webkit_web_context_register_uri_scheme(context, kRawScheme, serve_raw, &run, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kRawScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kRawScheme);
  });
  int status = 1;
  app.on_command([&](fw::Invoke call, fw::Reply reply) {
    reply.resolve(nullptr);
    if (call.command != "bench_report") return;
    const std::string what = call.args.value("what", "");
    if (what == "ready") {
      if (++run.ready == 2) start_round(app, run);
      return;
    }
    if (what == "read" || what == "reads") {
      if (!read_checks_out(app, run, call.args)) return;
      if (what == "reads") {
        if (counted(run)) run.reads_under_load += call.args.value("reads", 0);
        run.reads_done = true;
      } else {
        if (counted(run)) (call.args.value("how", "") == "bare" ? run.bare : run.bridge).push_back(call.args["ms"]);
        return next_step(app, run);
      }
    } else if (what == "probe") {
      const std::vector<double> times = bench::take_intervals(run.arrivals);
      const bool loaded = run.steps[run.step - 1] == Step::Loaded;
      auto& into = loaded ? run.loaded : run.idle;
      if (counted(run)) into.insert(into.end(), times.begin(), times.end());
      run.probe_done = true;
      if (loaded) app.emit_to("main", "bench:stop", nullptr);
    }
    if (run.probe_done && run.reads_done) next_step(app, run);
  });
  app.on_run_event([&](fw::App&, fw::RunEvent e) {
    if (e != fw::RunEvent::Exit || run.round <= run.rounds) return;
    report(run);
    status = run.loaded.empty() || run.bare.empty() ? 1 : 0;
  });
  const int ran = app.run(1, argv);
  return ran != 0 ? ran : status;
}
