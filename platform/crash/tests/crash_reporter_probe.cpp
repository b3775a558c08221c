// Test helper: a bare reporter process. Takes its channel from the marker variable, writes dumps
// into the directory given as its argument and prints "DUMP <file> <threads>" for each one.
// Exit status 1 with "REFUSED: <reason>" on standard error when the channel is not acceptable,
// 0 at once when the program that started it has already gone.
#include "platform/crash/private_dir.hpp"
#include "platform/crash/reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quenzar::crash;

int main(int argc, char** argv) {
  const char* marker = std::getenv(kReporterMarker);
  if (!marker || argc < 2) return 2;
  auto channel = reporter_channel(marker);
  if (!channel) {
    std::fprintf(stderr, "REFUSED: %s\n", channel.error().full().c_str());
    return 1;
  }
  if (!*channel) return 0;  // the program has gone: nothing to serve
  auto dir = open_private_dir(argv[1]);
  if (!dir) {
    std::fprintf(stderr, "NO DIRECTORY: %s\n", dir.error().full().c_str());
    return 1;
  }
  int n = 0;
  serve_crash_requests(
      **channel, *dir, [&] { return "dump-" + std::to_string(++n) + ".dmp"; },
      [](const DumpWritten& d) {
        std::printf("DUMP %s %zu\n", d.file_name.c_str(), d.threads);
        std::fflush(stdout);
      });
  return 0;
}
