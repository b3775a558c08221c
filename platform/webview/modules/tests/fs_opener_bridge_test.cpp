// The opener and fs modules through the real bridge: only what a scope allows is opened or read
// (a link out of it included, also where the kernel refuses openat2), and large reads arrive whole.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "platform/webview/answer_parts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

namespace quenzar::fw::testing {
namespace {

// A Unix socket listening at `path` for the life of the object.
struct SocketFile {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit SocketFile(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~SocketFile() { ::close(fd); }
};

TEST(OpenerModule, OnlyWhatTheScopeAllows) {
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  write_text(downloads / "report.pdf", "%PDF");
  write_text(fs::path(getenv("HOME")) / "private.txt", "secret");
  fs::create_symlink(fs::path(getenv("HOME")) / "private.txt", downloads / "shortcut.txt");
  run_table({
      {"main", "opener|open_url", {{"url", "https://example.com/a?b=1"}}, ok(nullptr)},
      {"main", "opener|open_url", {{"url", "mailto:team@example.com"}}, ok(nullptr)},
      {"main", "opener|open_url", {{"url", "ms-settings:privacy-notifications"}}, ok(nullptr)},
      {"main", "opener|open_path", {{"path", (downloads / "report.pdf").string()}}, ok(nullptr)},
      {"main",
       "opener|open_url",
       {{"url", "https://example.com/fail"}},
       err("xdg-open could not open https://example.com/fail (exit status 4)")},
      {"main", "opener|open_url", {{"url", "file:///etc/passwd"}}, err("Not allowed to open url file:///etc/passwd")},
      {"main", "opener|open_url", {{"url", "ms-settings:display"}}, err("Not allowed to open url")},
      {"main", "opener|open_url", {{"url", "https://example.com/a b"}}, err("Not allowed to open url")},
      {"main",
       "opener|open_url",
       {{"url", "https://example.com"}, {"with", "sh"}},
       err("argument with is not offered")},
      {"main", "opener|open_path", {{"path", (downloads / "shortcut.txt").string()}}, err("Not allowed to open path")},
      {"main",
       "opener|open_path",
       {{"path", (downloads / "../private.txt").string()}},
       err("Not allowed to open path")},
      {"main", "opener|open_path", {{"path", "/etc/passwd"}}, err("Not allowed to open path /etc/passwd")},
      {"main",
       "opener|reveal_item_in_dir",
       {{"paths", {(downloads / "report.pdf").string()}}},
       err("Not allowed to open path")},
      {"hud", "opener|open_url", {{"url", "https://example.com"}}, refused("plugin:opener|open_url")},
  });
  // An xdg-open that keeps running is waited for 10 s at most, and not by the main thread.
  const auto asked = std::chrono::steady_clock::now();
  const int slow = start_calls("main", {{"plugin:opener|open_url", {{"url", "https://example.com/hang"}}}});
  EXPECT_TRUE(matches(ok("1.2.0"), calls("main", {{"plugin:app|version", json::object()}})[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(results_of(slow, 20s), (json{{{"ok", nullptr}}})) << "a program still running was started";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  // Each handed to xdg-open as its one argument, the path as the check resolved it.
  EXPECT_EQ(xdg_open_calls(), (std::vector<std::vector<std::string>>{{"https://example.com/a?b=1"},
                                                                     {"mailto:team@example.com"},
                                                                     {"ms-settings:privacy-notifications"},
                                                                     {fs::canonical(downloads / "report.pdf").string()},
                                                                     {"https://example.com/fail"},
                                                                     {"https://example.com/hang"}}));
}

TEST(FsModule, ScopedReads) {
  if (getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "the policy was given scopes of the test's own";
  const fs::path logs = data_dir() / "logs";
  write_text(logs / "day/hud.log", "line one\nline two\n");
  write_text(fs::path(getenv("HOME")) / "Downloads/notes.txt", "notes");
  write_text(fs::path(getenv("HOME")) / "Downloads/sub/inner.txt", "inner");
  write_text(fs::path(getenv("HOME")) / "private.txt", "secret");
  std::error_code ec;
  fs::create_symlink(fs::path(getenv("HOME")) / "private.txt", logs / "day/link.log", ec);
  fs::create_symlink(fs::path(getenv("HOME")), fs::path(getenv("HOME")) / "Downloads/up", ec);
  const fs::path pipe = fs::path(getenv("HOME")) / "Downloads/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const SocketFile socket(fs::path(getenv("HOME")) / "Downloads/socket");
  const json download{{"baseDir", "Download"}};
  run_table({
      // Only a regular file is read: a FIFO would hold a thread of the blocking pool until a writer
      // came, a device may give bytes without end.
      {"main",
       "fs|read_file",
       {{"path", pipe.string()}},
       err("cannot read " + pipe.string() + ": it is a FIFO, not a regular file")},
      {"main", "fs|read_file", {{"path", "pipe"}, {"options", download}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_file", {{"path", "socket"}, {"options", download}}, err("it is a socket, not a regular file")},
      {"main", "fs|read_file", {{"path", "sub/inner.txt"}, {"options", download}}, ok(uint8array_of("inner"))},
      // ".." below a base folder is refused as in an absolute path: it is never joined away, so
      // neither "sub/.." nor a link on the way ("up" leads to the home folder) reads another file.
      {"main", "fs|read_file", {{"path", "sub/../notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", "up/../notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", "./notes.txt"}, {"options", download}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (logs / "day/hud.log").string()}}, ok(uint8array_of("line one\nline two\n"))},
      {"main",
       "fs|read_file",
       {{"path", "day/hud.log"}, {"options", {{"baseDir", "AppLog"}}}},
       ok(uint8array_of("line one\nline two\n"))},
      {"main", "fs|read_file", {{"path", (logs / "day/link.log").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (fs::path(getenv("HOME")) / "private.txt").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {{"path", (logs / "day/../../../private.txt").string()}}, err("forbidden path")},
      {"main",
       "fs|read_file",
       {{"path", "/etc/passwd"}, {"options", {{"baseDir", "Home"}}}},
       err("argument path must be relative")},
      // Granted without a scope: nothing is reachable.
      {"main", "fs|read_text_file", {{"path", (logs / "day/hud.log").string()}}, err("forbidden path")},
      {"main", "fs|exists", {{"path", (logs / "day/hud.log").string()}}, err("forbidden path")},
      {"main", "fs|read_file", {}, err("argument path is missing")},
      {"hud", "fs|read_file", {{"path", (logs / "day/hud.log").string()}}, refused("plugin:fs|read_file")},
      {"main", "fs|write_file", {{"path", "x"}}, refused("plugin:fs|write_file")},
  });

  // Eight reads of the FIFO at once leave the blocking pool free for the other windows.
  std::vector<int> reads;
  for (int i = 0; i < 8; ++i)
    reads.push_back(start_calls("main", {{"plugin:fs|read_file", {{"path", pipe.string()}}}}));
  EXPECT_TRUE(matches(ok("<number>"), calls("hud", {{"plugin:store|load", {{"path", "after-fifo.json"}}}})[0]));
  for (const int id : reads) EXPECT_TRUE(matches(err("it is a FIFO"), results_of(id)[0])) << results_of(id);
  if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);  // frees a reader

  // A device, in a download folder that holds one.
  DownloadSetting setting;
  setting.set("XDG_DOWNLOAD_DIR=\"/dev\"");
  run_table({{"main", "fs|read_file", {{"path", "/dev/zero"}}, err("it is a character device, not a regular file")}});
}

// A file larger than one part of an answer reaches the page whole and in order as a Uint8Array,
// up to the largest the module reads. The parts are the calling window's alone, each continuing
// where the previous one ended.
TEST(FsModule, LargeReadsArriveWhole) {
  if (getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "the policy was given scopes of the test's own";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  constexpr std::size_t kPart = AnswerParts::kPartBytes;
  std::mt19937 random(11);
  std::vector<Row> rows;
  for (const std::size_t size : {std::size_t{0}, kPart, kPart + 1, 3 * kPart + 17, std::size_t{8} << 20}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const fs::path file = downloads / ("large-" + std::to_string(size) + ".bin");
    write_text(file, bytes);
    rows.push_back({"main", "fs|read_file", {{"path", file.string()}}, ok(uint8array_of(bytes))});
  }
  run_table(rows);

  // The answer as the bridge first gets it: the id and size of the answer kept in parts.
  const std::string file = (downloads / ("large-" + std::to_string(3 * kPart + 17) + ".bin")).string();
  const json first = raw_call("main", "ipc://localhost/plugin%3Afs%7Cread_file", json{{"path", file}}.dump());
  const std::string text = first.value("text", "");
  ASSERT_EQ(first["status"], 200) << text.substr(0, 200);
  const json kept = json::parse(text, nullptr, false);
  ASSERT_TRUE(kept.is_object() && kept.contains("id")) << "not an answer kept in parts: " << text.substr(0, 200);
  EXPECT_EQ(kept["size"], 3 * kPart + 17);
  EXPECT_EQ(kept["part"], kPart);
  const std::string parts = "ipc://parts/" + kept["id"].get<std::string>();
  EXPECT_EQ(raw_call("hud", parts, R"({"offset":0})")["status"], 404) << "another window continued main's answer";
  EXPECT_EQ(raw_call("main", parts, R"({"offset":1})")["status"], 400);
  EXPECT_EQ(raw_call("main", parts, R"({"offset":0})")["status"], 200);
  EXPECT_EQ(raw_call("main", parts, R"({"offset":0})")["status"], 400) << "a part was given twice";
}

// The configuration grants these without a scope; with one they do what their names say.
TEST(FsModule, WithAScopeOfTheirOwn) {
  if (!getenv("QUENZAR_PROBE_FS_SCOPE")) GTEST_SKIP() << "runs with scopes of the test's own";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  write_text(downloads / "lines.txt", "alpha\r\nbeta\n\ngamma");
  write_text(downloads / "latin1.txt", "caf\xe9");
  // A text answer larger than a part of an answer, whose parts end inside multi-byte characters.
  std::string large = "x";
  while (large.size() < 3 * AnswerParts::kPartBytes) large += "\u00e9\u20ac\U0001D11E";
  write_text(downloads / "large.txt", large);
  ::mkfifo((downloads / "pipe.txt").c_str(), 0600);
  const std::string d = downloads.string();
  run_table({
      {"main", "fs|read_text_file", {{"path", d + "/pipe.txt"}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_text_file_lines", {{"path", d + "/pipe.txt"}}, err("it is a FIFO, not a regular file")},
      {"main", "fs|read_dir", {{"path", d + "/pipe.txt"}}, err("Not a directory")},
      {"main", "fs|read_text_file", {{"path", d + "/large.txt"}}, ok(large)},
      {"main", "fs|exists", {{"path", d + "/lines.txt"}}, ok(true)},
      {"main", "fs|exists", {{"path", d + "/missing.txt"}}, ok(false)},
      {"main", "fs|read_text_file", {{"path", d + "/lines.txt"}}, ok("alpha\r\nbeta\n\ngamma")},
      {"main", "fs|read_text_file", {{"path", d + "/latin1.txt"}}, err("is not UTF-8 text")},
      {"main", "fs|mkdir", {{"path", d + "/made"}}, ok(nullptr)},
      {"main", "fs|mkdir", {{"path", d + "/made"}}, err("File exists")},
      {"main", "fs|mkdir", {{"path", d + "/made"}, {"options", {{"recursive", true}}}}, ok(nullptr)},
      {"main", "fs|read_dir", {{"path", d + "/made"}}, ok(json::array())},
  });
  write_text(downloads / "box/inner.txt", "x");
  fs::create_directory(downloads / "box/sub");
  fs::create_symlink("/etc", downloads / "box/out");
  const json listing = calls("main", {{"plugin:fs|read_dir", {{"path", d + "/box"}}}})[0];
  ASSERT_TRUE(listing.contains("ok")) << listing;
  std::map<std::string, json> entries;
  for (const auto& e : listing["ok"]) entries[e["name"]] = e;
  EXPECT_EQ(entries,
            (std::map<std::string, json>{
                {"inner.txt", {{"name", "inner.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}},
                {"out", {{"name", "out"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}},
                {"sub", {{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}}}));
  // The scope reaches below the folder, not the folder itself, nor through a link out of it.
  EXPECT_TRUE(matches(err("forbidden path"), calls("main", {{"plugin:fs|read_dir", {{"path", d}}}})[0]));
  EXPECT_TRUE(matches(err("forbidden path"), calls("main", {{"plugin:fs|read_dir", {{"path", d + "/box/out"}}}})[0]));
  const json reader = calls("main", {{"plugin:fs|read_text_file_lines", {{"path", d + "/lines.txt"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), reader)) << reader;
  std::vector<std::pair<std::string, json>> next(5, {"plugin:fs|read_text_file_lines_next", {{"rid", reader["ok"]}}});
  EXPECT_EQ(calls("main", next),
            (json{{{"ok", "alpha"}}, {{"ok", "beta"}}, {{"ok", ""}}, {{"ok", "gamma"}}, {{"ok", nullptr}}}));
}

// Where the kernel refuses openat2 (older kernels, seccomp filters; here a filter this process set
// up before it started), the walk of O_NOFOLLOW opens must refuse a link as well, also one that
// leads nowhere yet: xdg-open would follow it.
TEST(OpenatFallback, ALinkIsRefusedByTheWalkToo) {
  if (!getenv("QUENZAR_PROBE_NO_OPENAT2")) GTEST_SKIP() << "runs without openat2";
  open_how how{};
  errno = 0;
  ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how), -1);
  ASSERT_EQ(errno, ENOSYS) << "the fallback is not forced";
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  const std::string d = downloads.string();
  write_text(downloads / "walked.pdf", "%PDF");
  fs::create_symlink(fs::path(getenv("HOME")) / ".ssh/planted-later", downloads / "dangling");
  run_table({
      {"main", "opener|open_path", {{"path", d + "/dangling"}}, err("Not allowed to open path")},
      {"main", "fs|exists", {{"path", d + "/dangling"}}, err("Too many levels of symbolic links")},
      {"main", "opener|open_path", {{"path", d + "/walked.pdf"}}, ok(nullptr)},
      {"main", "fs|exists", {{"path", d + "/walked.pdf"}}, ok(true)},
      {"main", "fs|read_text_file", {{"path", d + "/walked.pdf"}}, ok("%PDF")},
  });
  EXPECT_EQ(xdg_open_calls(),
            (std::vector<std::vector<std::string>>{{fs::canonical(downloads / "walked.pdf").string()}}));
}

}  // namespace
}  // namespace quenzar::fw::testing
