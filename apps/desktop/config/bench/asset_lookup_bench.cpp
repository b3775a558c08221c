// Serving the largest embedded script: table look-up plus Brotli decoding, against reading the
// same uncompressed bytes from a file that sits in the page cache.
#include "apps/desktop/config/web_asset_table.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quenzar::config {
const WebAssetTable& bench_web_assets();
}

namespace {

using namespace quenzar::config;

constexpr const char* kPath = "/assets/index-Bx81_kq2.js";
const std::string kFile = std::string(QUENZAR_BENCH_FIXTURE_DIR) + kPath;

std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

// An almost empty benchmark process hands its heap back to the kernel after every decode and
// pays fresh page faults for the decoder's 4 MiB window and the output on the next one; the
// program's busy heap rarely shrinks like that. Argument 1 turns trimming off to show both.
struct HeapTrim {
  explicit HeapTrim(bool keep_heap) : keep_(keep_heap) {
    if (keep_) {
      mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
      mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    }
  }
  ~HeapTrim() {
    if (keep_) {
      mallopt(M_TRIM_THRESHOLD, 128 * 1024);
      mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
  }
  bool keep_;
};

void BM_EmbeddedLookupAndDecode(benchmark::State& state) {
  const HeapTrim heap(state.range(0) != 0);
  const WebAssetTable& table = bench_web_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = lookup_asset(table, kPath);
    if (!file) {
      state.SkipWithError("asset missing");
      return;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["stored_bytes"] = static_cast<double>(find_asset(table, kPath)->stored.size());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_PageCacheRead(benchmark::State& state) {
  const HeapTrim heap(state.range(0) != 0);
  if (read_file(kFile).empty()) {  // also warms the page cache
    state.SkipWithError("fixture file missing");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string file = read_file(kFile);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
// Both with the process's own heap first: once trimming has been switched, malloc no longer
// adapts its thresholds by itself.
BENCHMARK(BM_EmbeddedLookupAndDecode)->ArgName("steady_heap")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCacheRead)->ArgName("steady_heap")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbeddedLookupAndDecode)->ArgName("steady_heap")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCacheRead)->ArgName("steady_heap")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
