// The blocking health check over raw loopback sockets: connect, upgrade, auth frame and the
// daemon's state frame, every step under a deadline; and the bare TCP probe.
#include "apps/desktop/daemon/health_check.hpp"

#include "apps/desktop/core/ipc_token.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"
#include "apps/desktop/daemon/listener_owner.hpp"
#include "platform/base/unique_fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenzar::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kResponseReadSize = 256;
// Tested before each read, so a header can pass it by one read less a byte: 4095 bytes held plus
// 256 read gives 4351.
constexpr std::size_t kResponseCap = 4096;
constexpr int kMaxFrames = 3;

using base::Fd;

// Waits for `events` until the earlier of the step limit and the overall deadline.
bool wait_ready(int fd, short events, Millis step, Clock::time_point deadline) {
  // Fixed once, so a poll interrupted by a signal resumes with the time left rather than a fresh
  // step. With a 500 ms step and 200 ms to the deadline, the wait is 200 ms.
  auto until = std::min(Clock::now() + step, deadline);
  while (true) {
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    // Whole milliseconds only: a remainder under 1 ms counts as expired. This also keeps a
    // negative timeout, which means wait forever, away from poll.
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    // Errors and hang-ups also count as ready; the caller's next socket call reports them.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to 127.0.0.1:port within the limits; -1 on failure.
int connect_loopback(std::uint16_t port, Millis step, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = 0;
  socklen_t len = sizeof err;
  // A pending connect turns writable whether it succeeded or failed, so SO_ERROR has to tell the
  // two apart.
  if (errno == EINPROGRESS && wait_ready(fd, POLLOUT, step, deadline) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
    return fd;
  ::close(fd);
  return -1;
}

// One port's exchange: every step bounded by `step` and all of them by `deadline`.
class Exchange {
 public:
  // Borrows the descriptor and never closes it; the caller must keep it open for as long as the
  // exchange is used.
  Exchange(int fd, Millis step, Clock::time_point deadline) : fd_(fd), step_(step), deadline_(deadline) {}

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait_ready(fd_, POLLOUT, step_, deadline_)) return false;
      // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends
      // the process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The upgrade response up to its blank line (reads of at most 256 bytes, about 4 KiB in all).
  // What came after the blank line is kept: it is the start of the frames.
  std::optional<std::string> read_response() {
    std::string head;
    while (true) {
      // Searches the whole buffer again after each read, so a blank line split across two reads is
      // still found.
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        pending_ = head.substr(end + 4);
        head.resize(end + 4);
        return head;
      }
      // At the cap the text goes back without its blank line and nothing is kept as pending; the
      // caller judges it as it stands.
      if (head.size() >= kResponseCap) return head;
      char buf[kResponseReadSize];
      ssize_t n = read_some(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Serves bytes left over from earlier reads before touching the socket: with 10 pending and a
  // count of 2, it returns 2 and keeps 8. A count of 0 returns an empty string. After a failure
  // the bytes already taken are gone, so the exchange cannot go on.
  std::optional<std::string> read_exact(std::uint64_t count) {
    std::string out = std::move(pending_);
    pending_.clear();
    if (out.size() > count) {
      pending_ = out.substr(count);
      out.resize(count);
    }
    char buf[16384];
    while (out.size() < count) {
      ssize_t n = read_some(buf, std::min<std::uint64_t>(sizeof buf, count - out.size()));
      if (n <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Returns 0 when the peer has closed and -1 on a timeout or error; callers give up on both.
  ssize_t read_some(char* buf, std::size_t size) {
    while (true) {
      if (!wait_ready(fd_, POLLIN, step_, deadline_)) return -1;
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }

  int fd_;
  Millis step_;
  Clock::time_point deadline_;
  std::string pending_;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended. Bytes 01 2C give 1 * 256
  // + 44 = 300.
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

std::optional<Frame> read_frame(Exchange& x, std::size_t max_frame) {
  auto head = x.read_exact(2);
  if (!head) return std::nullopt;
  Frame f;
  f.opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
  const bool masked = static_cast<unsigned char>((*head)[1]) & 0x80;
  // Values up to 125 are the length itself; 126 means the next 2 bytes hold it, 127 the next 8.
  std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
  if (length == 126 || length == 127) {
    auto ext = x.read_exact(length == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    length = big_endian(*ext);
  }
  // Refused before the payload is read, since an 8-byte length could otherwise make the buffer
  // grow without a useful bound.
  if (length > max_frame) return std::nullopt;
  std::string key;
  if (masked) {
    auto k = x.read_exact(4);
    if (!k) return std::nullopt;
    key = std::move(*k);
  }
  auto payload = x.read_exact(length);
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  if (masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

bool port_is_healthy(std::uint16_t port, std::string_view token, std::string_view version,
                     const HealthCheckSettings& s) {
  // Started before the connect, so connecting, the upgrade and all frames share one budget.
  const auto deadline = Clock::now() + s.per_port;
  Fd fd(connect_loopback(port, s.step, deadline));
  if (fd.fd < 0) return false;
  // Nothing, not even the request, goes to a listener we cannot vouch for.
  if (s.check_peer && !s.check_peer(fd.fd)) return false;
  Exchange x(fd.fd, s.step, deadline);
  if (!x.write_all(health_upgrade_request(port))) return false;
  auto response = x.read_response();
  if (!response || !is_switching_protocols(*response)) return false;
  if (!x.write_all(masked_text_frame(auth_message(token)))) return false;
  // Other frames may come before the state frame and are skipped, within the limit. The first
  // state frame decides: a missing or different version fails the port at once.
  for (int i = 0; i < kMaxFrames; ++i) {
    auto frame = read_frame(x, s.max_frame);
    if (!frame) return false;
    auto state = read_state_frame(frame->opcode, frame->payload);
    if (state.is_state) return state.version && *state.version == version;
  }
  return false;
}

}  // namespace

std::string describe(const DaemonHealthResult& r) {
  switch (r.kind) {
    case DaemonHealthResult::Kind::Healthy:
      return fmt::format("Healthy({})", r.port);
    case DaemonHealthResult::Kind::Occupied:
      return fmt::format("Occupied({})", r.port);
    case DaemonHealthResult::Kind::Unreachable:
      break;
  }
  return "Unreachable";
}

HealthCheckSettings program_health_settings() {
  HealthCheckSettings s;
  s.token_path = core::ipc_token_path();
  s.ports = {kFirstIpcPort, kSecondIpcPort};
  s.check_peer = [](int fd) { return check_listener_owner(fd); };
  return s;
}

// Proves only that something accepts connections there; nothing is sent.
bool probe_daemon_port(std::uint16_t port, Millis limit) {
  int fd = connect_loopback(port, limit, Clock::now() + limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tries every port for a healthy daemon before probing any, so a healthy second port wins over a
// stranger on the first. With no token, or an empty one, the first pass is skipped and even a
// running daemon is reported as Occupied.
DaemonHealthResult check_daemon_health(std::string_view version, const HealthCheckSettings& s) {
  using Kind = DaemonHealthResult::Kind;
  auto token = core::read_ipc_token(s.token_path);
  if (token && !token->empty()) {
    for (auto port : s.ports)
      if (port_is_healthy(port, *token, version, s)) return {Kind::Healthy, port};
  }
  for (auto port : s.ports)
    if (probe_daemon_port(port, s.step)) return {Kind::Occupied, port};
  return {Kind::Unreachable, 0};
}

}  // namespace quenzar::daemon
