// The log: the most specific target prefix wins, the line format, the file's levels and local times,
// rotation past 10 MiB keeping three files, and whole lines from concurrent writers.
#include "platform/log/log.hpp"

#include "platform/log/file_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quenzar::log;

namespace {

// Checks the log through its public calls and through the files it leaves on disk. The level and
// line tests call functions that take all their input as arguments. The tests that write records
// make a fresh TempDir, point configure at it, write, and then read the directory back. The log is
// process-wide, so each of them configures it before its first record. Tests that need a certain
// time zone set TZ and call tzset themselves.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "quenzar-log-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> log_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets a test pick a file by index.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(LogLevels, MostSpecificPrefixWins) {
  Config c;
  c.default_level = Level::Warn;
  // "app::audio::pipeline" lies under both "app" and "app::audio"; the longer prefix decides,
  // giving Info and not Debug.
  c.targets = {{"app", Level::Debug}, {"app::audio", Level::Info}, {"webview", Level::Warn}};
  struct Case {
    const char* target;
    Level want;
  } cases[] = {
      {"app", Level::Debug},
      {"app::watchdog", Level::Debug},
      {"app::audio", Level::Info},
      {"app::audio::pipeline", Level::Info},
      {"app::audiox", Level::Debug},  // a sibling that shares letters, not a child
      {"appx", Level::Warn},
      {"app:", Level::Warn},
      {"webview", Level::Warn},
      {"other", Level::Warn},
      {"", Level::Warn},
  };
  for (const auto& k : cases) EXPECT_EQ(level_for(c, k.target), k.want) << k.target;
}

TEST(LogLine, FormatAndEscapedLineBreaks) {
  EXPECT_EQ(format_line("2026-01-02", "03:04:05", Level::Warn, "webview", "hello"),
            "[2026-01-02][03:04:05][WARN][webview] hello");
  // A message cannot forge a second record.
  EXPECT_EQ(format_line("d", "t", Level::Error, "x", "a\n[2026-01-02][03:04:05][ERROR][x] forged\r\n"),
            "[d][t][ERROR][x] a\\n[2026-01-02][03:04:05][ERROR][x] forged\\r\\n");
}

TEST(LogFile, WritesConfiguredLevelsInLocalTime) {
  TempDir dir;
  setenv("TZ", "UTC", 1);
  tzset();
  Config c;
  c.targets = {{"app", Level::Debug}};
  // Neither "nested" nor "logs" exists yet, so configure has to create both levels.
  c.file.dir = dir.path / "nested" / "logs";
  ASSERT_EQ(configure(c), std::nullopt);
  debug("app::x", "kept {}", 1);
  trace("app::x", "dropped");
  // No configured target covers "elsewhere", so the default Warn applies: info is dropped, error
  // passes.
  info("elsewhere", "dropped");
  error("elsewhere", "two\nlines");
  std::string text = read_file(c.file.dir / "hud.log");
  // In the raw string, \\n matches a backslash followed by the letter n, the escaped break; the
  // last \n matches the real line feed.
  std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(DEBUG|ERROR)\]\[(app::x|elsewhere)\] (kept 1|two\\nlines)\n)");
  std::string rest = text;
  int n = 0;
  // Each match must start where the previous one ended, so stray text between records fails the
  // position check and stray text at the end leaves rest non-empty.
  for (std::smatch m; std::regex_search(rest, m, line); rest = m.suffix()) {
    EXPECT_EQ(m.position(), 0);
    ++n;
  }
  EXPECT_EQ(n, 2) << text;
  EXPECT_TRUE(rest.empty()) << text;
}

TEST(LogFile, UnwritableDirectoryIsReported) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  Config c;
  // "file" is a regular file, so no directory can be made beneath it.
  c.file.dir = dir.path / "file" / "logs";
  EXPECT_NE(configure(c), std::nullopt);
}

TEST(LogFile, RotatesPastTenMebibytesKeepingThreeFiles) {
  TempDir dir;
  Config c;
  c.targets = {{"app", Level::Debug}};
  c.file.dir = dir.path;
  ASSERT_EQ(c.file.max_bytes, 10u * 1024 * 1024);
  ASSERT_EQ(configure(c), std::nullopt);
  // A record with a two-digit number takes 1048512 + 38 = 1048550 bytes, just under 1 MiB. Ten fit
  // in a file and the eleventh forces a rotation, so 35 records fill 10 + 10 + 10 + 5: four files,
  // of which the oldest must go.
  std::string payload(1024 * 1024 - 64, 'x');
  for (int i = 0; i < 35; ++i) warn("app", "{} {}", i, payload);

  auto files = log_files(dir.path);
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  // Names resolve only to the second, so a numeric suffix is accepted for rotations that share
  // one.
  std::regex rotated(R"(hud_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?\.log)");
  int rotated_count = 0;
  for (const auto& f : files) {
    if (f == "hud.log") continue;
    EXPECT_TRUE(std::regex_match(f, rotated)) << f;
    ++rotated_count;
  }
  EXPECT_EQ(rotated_count, 2);
  std::uintmax_t total = 0;
  for (const auto& f : files) {
    auto size = fs::file_size(dir.path / f);
    EXPECT_LE(size, 10u * 1024 * 1024) << f;
    total += size;
  }
  // The newest records survive: the last one is in hud.log, the ones just before in the rotated files.
  std::string current = read_file(dir.path / "hud.log");
  EXPECT_NE(current.find("] 34 x"), std::string::npos);
  EXPECT_GT(total, 20u * 1024 * 1024);
}

TEST(LogFile, FileAlreadyPastLimitIsRotatedBeforeTheNextLine) {
  TempDir dir;
  {
    // The enclosing block closes the stream, so all 2048 bytes are on disk before configure runs.
    std::ofstream big(dir.path / "hud.log", std::ios::binary);
    big << std::string(2048, 'o');
  }
  Config c;
  c.file.dir = dir.path;
  c.file.max_bytes = 1024;
  ASSERT_EQ(configure(c), std::nullopt);
  error("x", "fresh");
  auto files = log_files(dir.path);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::file_size(dir.path / files[1]), 2048u);  // hud.log sorts before hud_...
  std::string current = read_file(dir.path / "hud.log");
  EXPECT_NE(current.find("] fresh"), std::string::npos);
  EXPECT_EQ(current.find('o'), std::string::npos);
}

TEST(LogFile, RotatedNameCarriesLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rotated_name("hud", 1767323045), "hud_2026-01-02_03-04-05.log");
  // POSIX writes offsets with the sign reversed: "CET-1" is one hour ahead of UTC, so 03 becomes
  // 04.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(rotated_name("hud", 1767323045), "hud_2026-01-02_04-04-05.log");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LogFile, ConcurrentWritersKeepWholeLinesAcrossRotations) {
  TempDir dir;
  Config c;
  c.file.dir = dir.path;
  // About 740 kB of records in 64 KiB files makes some eleven rotations while the threads are
  // writing.
  c.file.max_bytes = 64 * 1024;
  c.file.keep = 1000;  // keep everything so every record can be counted
  ASSERT_EQ(configure(c), std::nullopt);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) error("w", "thread {} line {} {}", t, i, std::string(40, 'a' + t));
    });
  for (auto& th : threads) th.join();

  // The back-reference demands forty equal letters, and each thread has its own, so a line mixed
  // from two threads does not match.
  std::regex whole(R"(\[[^\]]+\]\[[^\]]+\]\[ERROR\]\[w\] thread (\d) line \d+ ([a-d])\2{39})");
  int lines = 0;
  for (const auto& f : log_files(dir.path)) {
    std::string text = read_file(dir.path / f);
    EXPECT_LE(text.size(), c.file.max_bytes) << f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}
