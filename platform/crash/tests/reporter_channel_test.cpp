// The reporter serves the process that started it and nobody else.
#include "platform/crash/reporter.hpp"

#include "platform/crash/src/crash_request.hpp"

#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

using namespace quenzar::crash;
namespace fs = std::filesystem;

using quenzar::test::TempDir;

namespace {

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir, ec)) ++n;
  return n;
}

CrashRequest request_for_this_thread() {
  CrashRequest r;
  r.tid = static_cast<std::int32_t>(syscall(SYS_gettid));
  r.signo = SIGSEGV;
  return r;
}

// Sends a request and waits for the reporter's one-byte answer; 0 when none came.
char ask(int channel) {
  CrashRequest r = request_for_this_thread();
  if (send(channel, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) return 0;
  pollfd p{channel, POLLIN, 0};
  char answer = 0;
  if (poll(&p, 1, 20000) == 1 && read(channel, &answer, 1) == 1) return answer;
  return 0;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Runs `argv` with one descriptor inherited under the marker, standard error into `err_file`.
pid_t spawn_with_marker(std::vector<std::string> argv, int fd, const std::string& marker, const fs::path& err_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kReporterMarker) + "=" + marker);
  std::vector<char*> envp, argp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

TEST(ReporterChannel, ServesItsParentOverAnUnnamedChannelThenEndsWithIt) {
  TempDir dir;
  auto spawned = spawn_reporter(QUENZAR_REPORTER_PROBE, {QUENZAR_REPORTER_PROBE, (dir.path / "dumps").string()});
  ASSERT_TRUE(spawned) << spawned.error().full();
  auto reporter = *spawned;
  EXPECT_EQ(std::getenv(kReporterMarker), nullptr);  // only the child's environment holds it

  EXPECT_EQ(ask(reporter.channel_fd), kDumpWritten);
  ASSERT_EQ(count_files(dir.path / "dumps"), 1u);
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "dumps" / "dump-1.dmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((dir.path / "dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No other process can reach the reporter: a name its sockets carry (the kernel gives a socket
  // that passes credentials an abstract one) accepts no connection and no datagram.
  std::ifstream unix_table("/proc/net/unix");
  std::string line;
  auto inodes = socket_inodes(reporter.pid);
  EXPECT_FALSE(inodes.empty());
  while (std::getline(unix_table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path;
    if (!inodes.count(inode) || path.empty()) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (path[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
      int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&addr), len), 0) << path << " accepted a connection";
      close(s);
    }
    int d = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    CrashRequest r = request_for_this_thread();
    EXPECT_LT(sendto(d, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&addr), len), 0) << path << " took a datagram";
    close(d);
  }

  close(reporter.channel_fd);
  EXPECT_EQ(wait_exit(reporter.pid), 0);
}

TEST(ReporterChannel, ARequestFromAnotherProcessOnTheChannelIsRefused) {
  TempDir dir;
  auto spawned = spawn_reporter(QUENZAR_REPORTER_PROBE, {QUENZAR_REPORTER_PROBE, (dir.path / "dumps").string()});
  ASSERT_TRUE(spawned);
  auto reporter = *spawned;
  // A forked process holds the program's end too, but the kernel stamps its own pid on what it sends.
  pid_t other = fork();
  if (other == 0) {
    CrashRequest r = request_for_this_thread();
    send(reporter.channel_fd, &r, sizeof r, MSG_NOSIGNAL);
    _exit(0);
  }
  EXPECT_EQ(wait_exit(other), 0);
  // Requests are served in order: once ours is answered, the forged one has been dealt with.
  EXPECT_EQ(ask(reporter.channel_fd), kDumpWritten);
  EXPECT_EQ(count_files(dir.path / "dumps"), 1u);
  close(reporter.channel_fd);
  EXPECT_EQ(wait_exit(reporter.pid), 0);
}

TEST(ReporterChannel, AReporterWhoseProgramHasAlreadyGoneEndsQuietly) {
  // A launch that hands over to a running instance ends at once; its reporter, still starting,
  // finds another parent. The reporter here waits for exactly that before it looks.
  TempDir dir;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned reporter is ours to reap
  int pid_pipe[2];
  ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
  const std::string dumps = (dir.path / "dumps").string();
  pid_t program = fork();
  if (program == 0) {
    // $2 rather than $PPID: the shell reads its parent when it starts, which may be after the program ended.
    const char* script =
        "n=0; while kill -0 \"$2\" 2>/dev/null && [ $n -lt 3000 ]; do n=$((n+1)); sleep 0.01; done; "
        "exec \"$0\" \"$1\"";
    auto spawned =
        spawn_reporter("/bin/sh", {"/bin/sh", "-c", script, QUENZAR_REPORTER_PROBE, dumps, std::to_string(getpid())});
    const pid_t reporter = spawned ? spawned->pid : -1;
    (void)!write(pid_pipe[1], &reporter, sizeof reporter);
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t reporter = -1;
  ASSERT_EQ(read(pid_pipe[0], &reporter, sizeof reporter), static_cast<ssize_t>(sizeof reporter));
  close(pid_pipe[0]);
  ASSERT_GT(reporter, 0);
  EXPECT_EQ(wait_exit(program), 0);
  EXPECT_EQ(wait_exit(reporter), 0);
  EXPECT_FALSE(fs::exists(dumps));  // it served nothing
}

TEST(ReporterChannel, AChannelThatIsNotFromTheParentIsRefused) {
  TempDir dir;
  const std::string dumps = (dir.path / "dumps").string();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  int stream_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream_pair), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int fd;
    std::string marker;
    const char* reason;
  } cases[] = {
      // The probe runs under a shell that stays its parent: the socket's creator (this test) is not.
      {"peer is not the parent",
       {"/bin/sh", "-c", "\"$0\" \"$1\"; exit $?", QUENZAR_REPORTER_PROBE, dumps},
       pair[1],
       std::to_string(pair[1]),
       "is not the program that started the reporter"},
      {"not a socket", {QUENZAR_REPORTER_PROBE, dumps}, pipe_fds[0], std::to_string(pipe_fds[0]), "not a socket"},
      {"a stream socket",
       {QUENZAR_REPORTER_PROBE, dumps},
       stream_pair[1],
       std::to_string(stream_pair[1]),
       "not a packet socket"},
      {"standard input", {QUENZAR_REPORTER_PROBE, dumps}, -1, "0", "names no inherited channel"},
      {"not a number",
       {QUENZAR_REPORTER_PROBE, dumps},
       -1,
       "/run/user/1000/reporter.sock",
       "names no inherited channel"},
      {"nothing open there", {QUENZAR_REPORTER_PROBE, dumps}, -1, "977", "not a socket"},
  };
  for (const auto& c : cases) {
    const fs::path err = dir.path / "stderr";
    pid_t pid = spawn_with_marker(c.argv, c.fd, c.marker, err);
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_EQ(wait_exit(pid), 1) << c.name;
    const std::string text = quenzar::test::read_file(err);
    EXPECT_NE(text.find("REFUSED"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(count_files(dumps), 0u);
}
