// The daemon's files and texts: the runtime environment file, the health record, the IPC
// messages and frames, the daemon's environment and its log file.
#include "apps/desktop/daemon/health_record.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "apps/desktop/daemon/launch.hpp"
#include "apps/desktop/daemon/runtime_env.hpp"
#include "platform/process/owned_child.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::daemon {
namespace {

using test::TempDir;

// The permission bits without the file type. If stat fails, the zeroed struct gives 0, which
// matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each text is parsed on its own and the whole map is compared, so a pair that should have been
// skipped fails the case just as a missing one does.
TEST(RuntimeEnvFile, ParsesLinesAsTheDaemonExpects) {
  struct Case {
    const char* name;
    std::string text;
    RuntimeEnv want;
  };
  // The last case passes its length, 9, because a string built from the literal alone would end at
  // the NUL and lose both the rest of A's value and the B line. It also shows that a NUL drops its
  // own pair and leaves the next line in force.
  const Case cases[] = {
      {"plain pair", "A=1", {{"A", "1"}}},
      {"export prefix", "export API_URL=https://x", {{"API_URL", "https://x"}}},
      {"export then blanks", "export   B = 2 ", {{"B", "2"}}},
      {"export needs its blank", "exportC=3", {{"exportC", "3"}}},
      {"single quotes keep inner blanks", "A=' x y '", {{"A", " x y "}}},
      {"double quotes keep inner blanks", "A=\" x \"", {{"A", " x "}}},
      {"unbalanced quote stays", "A=\"x", {{"A", "\"x"}}},
      {"mixed quotes stay", "A='x\"", {{"A", "'x\""}}},
      {"one quote alone stays", "A=\"", {{"A", "\""}}},
      {"empty quotes", "A=''", {{"A", ""}}},
      {"only the outer pair goes", "A=\"\"x\"\"", {{"A", "\"x\""}}},
      {"no equals sign", "JUSTTEXT", {}},
      {"nothing before equals", "=value", {}},
      {"blank key", "  = value", {}},
      {"further equals signs stay", "A=b=c=d", {{"A", "b=c=d"}}},
      {"no escapes or expansion", "A=$HOME\\n # not a comment", {{"A", "$HOME\\n # not a comment"}}},
      {"later line wins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"comments, blank lines, CR LF", "# c\r\n\r\n   # indented\r\nA=1\r\n", {{"A", "1"}}},
      {"empty value", "A=", {{"A", ""}}},
      {"not UTF-8: nothing", "A=1\nB=\xff\n", {}},
      {"a NUL cannot go into the environment", std::string("A=x\0y\nB=2", 9), {{"B", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_env(c.text), c.want) << c.name;
}

// The loader gives an empty map for a missing file, so a caller needs no existence check first.
// The second half shows that a file on disk goes through the same parsing as a text.
TEST(RuntimeEnvFile, MissingFileGivesNoPairs) {
  TempDir dir;
  EXPECT_TRUE(load_runtime_env(dir.path / "absent.env").empty());
  test::write_file(dir.path / "d.env", "export K='v'\n");
  EXPECT_EQ(load_runtime_env(dir.path / "d.env"), (RuntimeEnv{{"K", "v"}}));
}

TEST(HealthRecord, ReadsOnlyAValidCount) {
  struct Case {
    const char* text;
    std::uint32_t want;
  };
  // A count is accepted as the named field of an object or as the single element of an array, with
  // blanks around it and other fields allowed. It must be a whole number from 0 to 4294967295: one
  // more, a sign, a fraction (even 3.0), a string, a repeated field or text after the value all
  // read as 0, the same as no failures.
  const Case cases[] = {
      {R"({"consecutive_failed_starts":3})", 3},
      {R"([3])", 3},
      {" \n[3]\t\n", 3},
      {R"({"other":[1,{"x":null}],"consecutive_failed_starts":3})", 3},
      {R"({"consecutive_failed_starts":4294967295})", 4294967295u},
      {R"({})", 0},
      {R"({"consecutive_failed_starts":-1})", 0},
      {R"({"consecutive_failed_starts":1.5})", 0},
      {R"({"consecutive_failed_starts":3.0})", 0},
      {R"({"consecutive_failed_starts":4294967296})", 0},
      {R"({"consecutive_failed_starts":18446744073709551616})", 0},
      {R"({"consecutive_failed_starts":"3"})", 0},
      {R"({"consecutive_failed_starts":3,"consecutive_failed_starts":3})", 0},
      {R"({"consecutive_failed_starts":3} x)", 0},
      {R"([1,2])", 0},
      {R"([])", 0},
      {R"(3)", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failed_start_count(c.text), c.want) << c.text;
}

// Takes the record through its life: absent it reads as 0, then it is written as 7 and set back to
// 0, which is what a healthy start does. The folders do not exist at first, so the writer has to
// create them.
TEST(HealthRecord, IsWrittenCompactPrivateAndWhole) {
  TempDir dir;
  const auto data = dir.path / "fresh" / "data";
  const auto path = data / "daemon-health.json";
  EXPECT_EQ(load_failed_start_count(path), 0u);
  write_daemon_health(path, 7);
  EXPECT_EQ(test::read_file(path), R"({"consecutive_failed_starts":7})");
  EXPECT_EQ(load_failed_start_count(path), 7u);
  // The file must be readable by its owner alone, and the folder created for it must be closed to
  // others too.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  write_daemon_health(path, 0);
  EXPECT_EQ(load_failed_start_count(path), 0u);
  // Nothing but the record is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);
}

// The exact text matters here, not just equal JSON: "token" sorts before "type", and no blanks are
// written. Quotes, backslashes and control characters are escaped, while the two bytes of a UTF-8
// letter and the slash go out as they are.
TEST(IpcMessages, AreCompactSortedAndEscaped) {
  EXPECT_EQ(auth_message("tok"), R"({"token":"tok","type":"auth"})");
  EXPECT_EQ(auth_message(""), R"({"token":"","type":"auth"})");
  EXPECT_EQ(auth_message("a\"b\\c\x01\n\xc3\xa9/"), "{\"token\":\"a\\\"b\\\\c\\u0001\\n\xc3\xa9/\",\"type\":\"auth\"}");
  EXPECT_EQ(daemon_message_text(logout_message()), R"({"type":"auth:logout"})");
  EXPECT_EQ(daemon_message_text(oauth_callback_message("quenzar://cb?a=1&b=\"2\"")),
            R"({"type":"auth:oauth-callback","url":"quenzar://cb?a=1&b=\"2\""})");
  EXPECT_EQ(daemon_message_text(oauth_callback_message("")), R"({"type":"auth:oauth-callback","url":""})");
}

// Two lower-case digits for each byte. Reading the bytes as unsigned char keeps those from 0x80 up
// from giving a negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// The health check's request and frame are fixed byte for byte, the masking key included, so both
// can be compared with literals.
TEST(IpcMessages, TheHealthCheckWritesFixedBytes) {
  EXPECT_EQ(health_upgrade_request(8769),
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:8769\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Read from the left: 81 is a final text frame, 9d is the mask bit plus a length of 29, and
  // 11223344 is the key. The first payload byte is '{', 7b, and 7b xor 11 gives the 6a that
  // follows.
  EXPECT_EQ(hex(masked_text_frame(auth_message("tok"))),
            "819d112233446a00472b7a475d662b00472b7a001f66655b43213318112564565b666c");
  struct Case {
    std::size_t length;
    std::string header;  // the bytes before the masking key
  };
  // The lengths on both sides of each change of form. 125 still fits the second byte (80 + 7d =
  // fd), 126 to 65535 put fe there and add two length bytes, and 65536 needs ff and eight length
  // bytes, most significant first.
  const Case cases[] = {
      {125, "81fd"},
      {126, "81fe007e"},
      {65535, "81feffff"},
      {65536, "81ff0000000000010000"},
  };
  for (const auto& c : cases) {
    const std::string frame = masked_text_frame(std::string(c.length, 'x'));
    // The header is written in hex, so half its digits are its bytes, and the key adds four. For
    // 126 that is 8 / 2 + 4 = 8 bytes to compare, and the payload starts at byte 8.
    EXPECT_EQ(hex(frame.substr(0, c.header.size() / 2 + 4)), c.header + "11223344") << c.length;
    EXPECT_EQ(frame.size(), c.header.size() / 2 + 4 + c.length) << c.length;
    const std::size_t at = c.header.size() / 2 + 4;
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string unmasked;
    // Masking is an xor with the key repeated every four bytes, counted from the start of the
    // payload, so the same xor brings the text back.
    for (std::size_t i = at; i < frame.size(); ++i) unmasked += static_cast<char>(frame[i] ^ key[(i - at) % 4]);
    EXPECT_EQ(unmasked, std::string(c.length, 'x')) << c.length;
  }
}

// A frame can be a state frame and still give no version, so the two answers are checked
// separately.
TEST(IpcMessages, TheStateFrameNamesTheVersion) {
  struct Case {
    const char* name;
    int opcode;
    std::string payload;
    bool is_state;
    std::optional<std::string> version;
  };
  // The frame is matched as text, not parsed as JSON. A blank after the colon of "type" means no
  // state frame, a blank around the colon of "version" means no version, and the first "version"
  // in the text counts even inside a nested object, so that case gives 0.1. Binary frames and
  // invalid UTF-8 are refused whatever they hold.
  const Case cases[] = {
      {"compact", 1, R"({"type":"app:state","version":"1.2.0","x":1})", true, "1.2.0"},
      {"version first", 1, R"({"version":"9.9.9","type":"app:state"})", true, "9.9.9"},
      {"first version wins", 1, R"({"type":"app:state","a":{"version":"0.1"},"version":"1.2.0"})", true, "0.1"},
      {"blank after colon", 1, R"({"type": "app:state","version":"1.2.0"})", false, std::nullopt},
      {"version spelled with blanks", 1, R"({"type":"app:state","version" : "1.2.0"})", true, std::nullopt},
      {"no closing quote", 1, R"({"type":"app:state","version":"1.2.0)", true, std::nullopt},
      {"no version", 1, R"({"type":"app:state"})", true, std::nullopt},
      {"binary frame", 2, R"({"type":"app:state","version":"1.2.0"})", false, std::nullopt},
      {"other text", 1, R"({"type":"hello"})", false, std::nullopt},
      {"not UTF-8", 1, "{\"type\":\"app:state\",\"version\":\"1.2.0\"}\xff", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = read_state_frame(c.opcode, c.payload);
    EXPECT_EQ(s.is_state, c.is_state) << c.name;
    EXPECT_EQ(s.version, c.version) << c.name;
  }
  // HTTP/1.0 and HTTP/1.1 with status 101 pass, with or without a reason phrase. The name is
  // case-sensitive, and a cut-off "10" is not enough.
  for (auto [text, ok] : std::initializer_list<std::pair<const char*, bool>>{{"HTTP/1.1 101 Switching Protocols", true},
                                                                             {"HTTP/1.0 101", true},
                                                                             {"HTTP/1.1 200 OK", false},
                                                                             {"HTTP/2 101 Switching", false},
                                                                             {"HTTP/1.1 10", false},
                                                                             {"http/1.1 101", false}})
    EXPECT_EQ(is_switching_protocols(text), ok) << text;
}

// Later layers win: the program's own environment, then the log level from the verbose flag, then
// the file's pairs, then the paths that were found.
TEST(DaemonEnvironment, LayersLogLevelFilePairsAndFoundPaths) {
  using Env = std::vector<process::EnvEntry>;
  // LOG_LEVEL is "warn" here and in no expected result: even without verbose it is replaced, by
  // "info".
  const Env program = {{"PATH", "/usr/bin"}, {"LOG_LEVEL", "warn"}, {"QUENZAR_DATA_DIR", "/d"}, {"HOME", "/h"}};
  struct Case {
    const char* name;
    bool verbose;
    RuntimeEnv pairs;
    std::optional<std::filesystem::path> native, sqlcipher;
    Env want;
  };
  const Case cases[] = {
      {"defaults",
       false,
       {},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin"}, {"LOG_LEVEL", "info"}, {"QUENZAR_DATA_DIR", "/d"}, {"HOME", "/h"}}},
      {"verbose",
       true,
       {},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin"}, {"LOG_LEVEL", "debug"}, {"QUENZAR_DATA_DIR", "/d"}, {"HOME", "/h"}}},
      {"the file's LOG_LEVEL beats verbose",
       true,
       {{"LOG_LEVEL", "trace"}, {"API", "x"}},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin"}, {"LOG_LEVEL", "trace"}, {"QUENZAR_DATA_DIR", "/d"}, {"HOME", "/h"}, {"API", "x"}}},
      {"found paths beat the file",
       false,
       {{"QUENZAR_NATIVE_DIR", "/file"}},
       std::filesystem::path("/found"),
       std::filesystem::path("/lib/libsqlcipher.so"),
       {{"PATH", "/usr/bin"},
        {"LOG_LEVEL", "info"},
        {"QUENZAR_DATA_DIR", "/d"},
        {"HOME", "/h"},
        {"QUENZAR_NATIVE_DIR", "/found"},
        {"QUENZAR_SQLCIPHER_DYLIB", "/lib/libsqlcipher.so"}}},
      {"not found: the file's value passes",
       false,
       {{"QUENZAR_NATIVE_DIR", "/file"}},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin"},
        {"LOG_LEVEL", "info"},
        {"QUENZAR_DATA_DIR", "/d"},
        {"HOME", "/h"},
        {"QUENZAR_NATIVE_DIR", "/file"}}},
  };
  // The entries are compared as a list, so order counts too: a replaced value keeps its place, as
  // LOG_LEVEL stays second, and new names go at the end.
  for (const auto& c : cases)
    EXPECT_EQ(daemon_environment(program, c.verbose, c.pairs, c.native, c.sqlcipher), c.want) << c.name;
}

// Opens the log three times: in folders that do not exist yet, over an older file with wider
// permissions, and where a link stands in its place.
TEST(DaemonLog, IsPrivateAndTruncatedAtEveryStart) {
  TempDir dir;
  const auto data = dir.path / "new" / "data";
  int fd = open_daemon_log(data);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first run\n", 10), 10);
  close(fd);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir.path / "new"), 0700u);
  // Creation permissions do not apply to a file that already exists, so reopening must tighten the
  // mode itself as well as empty the file.
  chmod((data / "daemon.log").c_str(), 0644);  // as an older run may have left it
  fd = open_daemon_log(data);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(test::read_file(data / "daemon.log"), "");
  EXPECT_EQ(mode_of(data / "daemon.log"), 0600u);
  // A log that is a link is not followed.
  std::filesystem::remove(data / "daemon.log");
  // The link points at a file that does not exist. Following it would create that file, so the
  // test checks both the refusal and that nothing appeared at the target.
  std::filesystem::create_symlink(dir.path / "elsewhere", data / "daemon.log");
  EXPECT_EQ(open_daemon_log(data), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "elsewhere"));
}

// How a daemon that was healthy ended, as the monitor's log line words it.
TEST(ChildEnd, ExitStatusOrSignalWithItsName) {
  // An end holds an exit code or a signal number, plus whether a core was dumped. With neither
  // set, the text is "unknown status".
  struct Case {
    process::ChildEnd end;
    std::string want;
  };
  // Builds an end by signal, leaving the exit code empty.
  auto sig = [](int n, bool core = false) { return process::ChildEnd{{std::nullopt, n}, core}; };
  const Case cases[] = {
      {{{3, std::nullopt}, false}, "exit status: 3"},
      {sig(SIGKILL), "signal: 9 (SIGKILL)"},
      {sig(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)"},
      {sig(SIGSTKFLT), "signal: 16 (SIGSTKFLT)"},
      {sig(SIGXCPU, true), "signal: 24 (SIGXCPU) (core dumped)"},
      {sig(SIGPWR), "signal: 30 (SIGPWR)"},
      {sig(SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2)},  // the real-time signals have no names
      {{}, "unknown status"},
  };
  for (const auto& c : cases) EXPECT_EQ(process::describe_child_end(c.end), c.want);
}

}  // namespace
}  // namespace quenzar::daemon
