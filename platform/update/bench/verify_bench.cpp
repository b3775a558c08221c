// Streaming signature check of a large package against b2sum (the same BLAKE2b-512 pass over the
// same file): wall time and peak memory of each as a process of its own, in the same run.
//   quenzar_update_bench [megabytes]        (default 200)
// The file, key and signature are made in a temporary folder with the minisign program.
#include "platform/update/minisign.hpp"
#include "platform/update/tests/update_rig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quenzar::update;
namespace fs = std::filesystem;

// The mode the measured child runs: verify <file> <signature file> <public-key file>.
int verify(const char* file, const char* sig_path, const char* pub_path) {
  auto key = parse_public_key_file(testing::read_file(pub_path));
  auto sig = parse_signature_file(testing::read_file(sig_path));
  // Codes 2 to 5 mark a check that could not be carried out, while 1 means finish() refused the
  // signature. The parent prints the raw wait status, so on Linux exit code 3 appears there as 768
  // (3 * 256).
  if (!key.ok() || !sig.ok()) return 2;
  auto check = SignatureCheck::begin(key.value(), sig.value());
  if (!check.ok()) return 3;
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 4;
  // One fixed buffer is reused for each read, so with a prehashed signature the child's memory
  // does not grow with the package.
  std::vector<std::uint8_t> buffer(256 * 1024);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
    if (!check.value().update(std::span(buffer.data(), static_cast<std::size_t>(n))).ok()) return 5;
  ::close(fd);
  return check.value().finish().ok() ? 0 : 1;
}

struct Run {
  double seconds;
  long peak_kib;
};

Run measure(const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  // The clock starts before the spawn, so process start-up counts towards the time of both
  // programs alike.
  pid_t pid = testing::spawn(args);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
  // all children waited for so far, mixing the two programs.
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again with these arguments, so this test must come before argv[1]
  // is read as a size.
  if (argc == 5 && std::string(argv[1]) == "verify") return verify(argv[2], argv[3], argv[4]);
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;

  testing::TempDir dir;
  const fs::path file = dir.path() / "package.AppImage";
  {
    // The inner scope closes and flushes the stream before the file is signed.
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The seed is fixed, so each run writes the same bytes. It must not be zero, because xorshift
    // never leaves zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (long m = 0; m < megabytes; ++m) {
      for (auto& w : block) w = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto key = testing::make_key(dir.path(), "bench");
  testing::sign(key, file, "version:1.2.0");
  const std::string sig = file.string() + ".minisig";
  // The link gives the running binary's own path, whatever argv[0] or the working directory is.
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  measure({"b2sum", file});  // page cache warm for both
  std::vector<Run> ours, theirs;
  // The two programs alternate, so a slow drift in machine load falls on both.
  for (int i = 0; i < 5; ++i) {
    ours.push_back(measure({self, "verify", file, sig, key.public_file}));
    theirs.push_back(measure({"b2sum", file}));
  }
  // The runs are taken by value, so sorting leaves the caller's list alone. With five runs, index
  // 2 is chosen, and the peak reported is the one from that median-time run, not a median of the
  // peaks.
  auto median = [](std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  };
  const Run a = median(ours), b = median(theirs);
  // Converts MiB to decimal megabytes: 200 MiB gives 209.7152 MB.
  const double mb = static_cast<double>(megabytes) * 1.048576;
  fmt::print("file: {} MiB, median of {} runs each, page cache warm\n", megabytes, ours.size());
  fmt::print("signature check: {:.3f} s ({:.0f} MB/s), peak RSS {} KiB\n", a.seconds, mb / a.seconds, a.peak_kib);
  fmt::print("b2sum:           {:.3f} s ({:.0f} MB/s), peak RSS {} KiB\n", b.seconds, mb / b.seconds, b.peak_kib);
  fmt::print("time ratio (check / b2sum): {:.2f}; peak memory ratio: {:.2f}\n", a.seconds / b.seconds,
             static_cast<double>(a.peak_kib) / static_cast<double>(b.peak_kib));
  return 0;
}
