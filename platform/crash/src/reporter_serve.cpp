// The reporter's side: the channel taken from the environment, and the loop that serves crash
// requests from the parent alone (credentials checked) by writing a locked dump and sending it.
#include "platform/crash/reporter.hpp"

#include "platform/crash/src/crash_request.hpp"
#include "platform/crash/src/minidump_writer.hpp"

#include "platform/log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace quenzar::crash {

namespace {

// Checks the inherited socket, then turns each accepted request on it into a dump file.
// reporter_channel has to come first: it switches on the credentials without which
// serve_crash_requests refuses every message. A request passes through receive, the sender and
// content checks, the capture and the rename to its final name; then the parent gets a one-byte
// answer and on_dump the open file. Requests are handled one at a time on the calling thread,
// until the parent's end closes or receiving fails.
constexpr const char* kLog = "quenzar_crash";

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The other fields mean something only when size is positive; zero is a closed channel and a
// negative size a failed receive.
struct Received {
  ssize_t size = 0;
  bool truncated = false;
  bool has_credentials = false;
  ucred credentials{};
};

// One message with its credentials. Descriptors someone passed along are closed unread.
Received receive(int fd, CrashRequest& request) {
  Received r;
  iovec iov{&request, sizeof request};
  // Room for the credentials and 16 descriptors. Control data that does not fit raises MSG_CTRUNC,
  // which marks the message as truncated.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
  for (;;) {
    // Built anew for each try, since recvmsg writes its own lengths and flags into it.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    r.size = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r.size < 0 && errno == EINTR) continue;
    if (r.size <= 0) return r;
    r.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        std::memcpy(&r.credentials, CMSG_DATA(c), sizeof(ucred));
        r.has_credentials = true;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the header: with a 16-byte header and 4-byte ints, a length of 28
        // means (28 - 16) / 4 = 3 descriptors.
        const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          // The kernel has already installed these in our table, so each would stay open for as
          // long as the reporter runs.
          close(passed);
        }
      }
    }
    return r;
  }
}

// The task directory of a process lists its own threads only, so a tid from another process is not
// found there.
bool is_thread_of(pid_t pid, pid_t tid) {
  struct stat st {};
  return tid > 0 && ::stat(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

}  // namespace

Result<std::optional<int>> reporter_channel(const std::string& marker_value) {
  int fd = -1;
  auto [end, ec] = std::from_chars(marker_value.data(), marker_value.data() + marker_value.size(), fd);
  // The value must be a number to its last character, and 0 to 2 are the standard streams.
  if (ec != std::errc() || end != marker_value.data() + marker_value.size() || fd < 3)
    return Error("\"" + marker_value + "\" names no inherited channel");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return Error("the inherited channel is not a socket");
  int type = 0;
  socklen_t len = sizeof type;
  // Packets keep their boundaries, so one recvmsg gives one whole request; the serving loop
  // depends on that.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return Error("the inherited channel is not a packet socket");
  ucred peer{};
  len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return Error(std::string("cannot read the channel's peer: ") + std::strerror(errno));
  const auto not_ours = [&] {
    return Error("the channel's peer (pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) +
                 ") is not the program that started the reporter");
  };
  if (peer.uid != getuid()) return not_ours();
  if (peer.pid != getppid()) {
    // A launch that handed over to a running instance, or a program killed while we started:
    // its end is closed and we have been handed to another parent.
    pollfd p{fd, 0, 0};
    // No events are asked for because POLLHUP is reported regardless, and the zero timeout only
    // looks at the present state. The empty optional means there is nothing to serve, which is not
    // an error.
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return std::optional<int>();
    return not_ours();
  }
  int on = 1;
  // From here on the kernel attaches the sender's pid and uid to each message received.
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // The descriptor had to survive the exec that started us; programs we start must not inherit it.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::optional<int>(fd);
}

void serve_crash_requests(int channel_fd, int dump_dir_fd, const std::function<std::string()>& new_name,
                          const std::function<void(const DumpWritten&)>& on_dump) {
  // Read once and kept: when the parent dies, getppid would name whoever adopted us.
  const pid_t parent = getppid();
  const uid_t uid = getuid();
  for (;;) {
    CrashRequest request;
    Received got = receive(channel_fd, request);
    if (got.size <= 0) return;  // the program closed its end: it has ended
    if (!got.has_credentials || got.credentials.pid != parent || got.credentials.uid != uid) {
      log::warn(kLog, "crash reporter: refused a request from pid {} uid {}", got.credentials.pid, got.credentials.uid);
      continue;
    }
    // The size is tested before any field, because a short message leaves the rest of the request
    // unset.
    if (got.truncated || got.size != static_cast<ssize_t>(sizeof request) || request.magic != kRequestMagic ||
        request.size != sizeof request || !is_thread_of(parent, request.tid)) {
      log::warn(kLog, "crash reporter: refused a malformed request");
      continue;
    }

    CrashInfo crash;
    crash.pid = parent;  // whatever a request says, only the parent is ever dumped
    crash.tid = request.tid;
    crash.signo = request.signo;
    crash.code = request.code;
    crash.fault_address = request.fault_address;
    cpu_from_signal(crash.cpu, request.gregs, request.has_fxsave ? request.fxsave : nullptr);

    const std::string name = new_name();
    const std::string partial = name + kPartialSuffix;
    // Locked from the start: a later start never takes a file we are still writing or sending.
    int fd = openat(dump_dir_fd, partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
    Result<DumpStats> result = fd < 0 ? Result<DumpStats>(Error("cannot create " + name + ": " + std::strerror(errno)))
                                      : write_minidump(fd, crash);
    // Whole on the disk before it gets the name a later start looks for.
    if (result && (fsync(fd) != 0 || renameat(dump_dir_fd, partial.c_str(), dump_dir_fd, name.c_str()) != 0))
      result = Error("cannot keep " + name + ": " + std::strerror(errno));
    // Covers capture, write, sync and rename. It is meaningful only if the sender stamped the
    // request from the same monotonic clock.
    const double elapsed_ms = static_cast<double>(monotonic_ns() - request.signal_time_ns) / 1e6;

    // Chosen after the rename, so a "written" answer means the dump already has its final name.
    const char answer = result ? kDumpWritten : kDumpFailed;
    // If the parent has gone meanwhile, MSG_NOSIGNAL makes this an error return instead of a
    // SIGPIPE that would end the reporter before on_dump runs.
    send(channel_fd, &answer, 1, MSG_NOSIGNAL);

    if (!result) {
      // When the exclusive create failed, a file of that name may belong to someone else, so it is
      // removed only if we made it.
      if (fd >= 0) {
        unlinkat(dump_dir_fd, partial.c_str(), 0);
        close(fd);
      }
      log::warn(kLog, "crash reporter: no minidump of pid {}: {}", parent, result.error().full());
      continue;
    }
    // The descriptor travels on with the dump instead of being closed here, because closing its
    // last copy would release the lock.
    auto file = std::make_shared<ClaimedDump>(dump_dir_fd, fd, name);
    const DumpStats& stats = *result;
    log::info(kLog, "crash reporter: minidump {} of pid {} written in {:.1f} ms ({} threads, {} bytes)", name, parent,
              elapsed_ms, stats.threads, stats.bytes);
    // Runs inside the loop: the next request waits until it returns.
    if (on_dump) on_dump(DumpWritten{name, stats.bytes, stats.threads, elapsed_ms, std::move(file)});
  }
}

}  // namespace quenzar::crash
