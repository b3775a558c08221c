// The daemon health check's reading of what a local listener answers: the upgrade response and up
// to three frames. A loopback listener of this process answers every connection with the input and
// then ends its side; the check's verdict must be the one a plain reading of those bytes gives:
// Healthy when the response (ending within the first 4 KiB) says 101 and a state frame naming the
// version comes among the first three frames, otherwise Occupied (the port answered), never
// Unreachable and never a fault. A response without its end in the first 4 KiB has no fixed
// reading (it depends on how the bytes arrive): only the absence of faults is checked there.
#include "fuzz/check.hpp"
#include "fuzz/temp_dir.hpp"

#include "apps/desktop/daemon/health_check.hpp"
#include "apps/desktop/daemon/ipc_protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace quenzar;
using namespace quenzar::daemon;

constexpr std::size_t kMaxFrame = 1u << 16;

// Answers each connection, one after the other, with the current reply, then reads until the
// peer has gone (closing with unread data would reset the connection before the reply is read).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "cannot listen on loopback\n");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  void answer_with(std::string reply) {
    std::lock_guard lock(m_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string reply;
      {
        std::lock_guard lock(m_);
        reply = reply_;
      }
      for (std::size_t at = 0; at < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char sink[4096];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::string reply_;
};

struct Setup {
  Listener listener;
  fuzz::TempDir dir{"fuzz-health"};
  HealthCheckSettings settings;
  Setup() {
    std::ofstream(dir.path / "ipc-token") << "fuzz-token";
    settings.token_path = dir.path / "ipc-token";
    settings.ports = {listener.port()};
    // Every reply ends at once (the listener ends its side): a limit is never what decides here.
    settings.step = Millis(10000);
    settings.per_port = Millis(30000);
    settings.max_frame = kMaxFrame;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// The verdict the bytes give, or nothing where it depends on how they arrive.
std::optional<bool> plain_reading(std::string_view reply, std::string_view version) {
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return reply.size() < 4096 ? std::optional(false) : std::nullopt;
  if (end + 4 > 4096) return std::nullopt;
  if (!is_switching_protocols(reply.substr(0, end + 4))) return false;
  std::string_view rest = reply.substr(end + 4);
  auto take = [&](std::size_t n) -> std::optional<std::string_view> {
    if (rest.size() < n) return std::nullopt;
    auto out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    auto head = take(2);
    if (!head) return false;
    const int opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
    const bool masked = static_cast<unsigned char>((*head)[1]) & 0x80;
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
    if (length == 126 || length == 127) {
      auto ext = take(length == 126 ? 2 : 8);
      if (!ext) return false;
      length = big_endian(*ext);
    }
    if (length > kMaxFrame) return false;
    std::string_view key;
    if (masked) {
      auto k = take(4);
      if (!k) return false;
      key = *k;
    }
    auto body = take(static_cast<std::size_t>(length));
    if (!body) return false;
    std::string payload(*body);
    if (masked)
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>(payload[j] ^ key[j % 4]);
    const auto state = read_state_frame(opcode, payload);
    if (state.is_state) return state.version && *state.version == version;
  }
  return false;
}

}  // namespace

QZ_FUZZ_SET_UP(setup())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the version the program expects, then what the listener answers
  const auto f = fuzz::fields(fuzz::as_text(data, size), 2);
  const std::string version(f[0]), reply(f[1]);
  Setup& s = setup();
  s.listener.answer_with(reply);
  const auto got = check_daemon_health(version, s.settings);
  FUZZ_CHECK(got.kind != DaemonHealthResult::Kind::Unreachable && got.port == s.listener.port(),
             "a listening port read as {}", describe(got));
  if (const auto want = plain_reading(reply, version))
    FUZZ_CHECK((got.kind == DaemonHealthResult::Kind::Healthy) == *want, "{} where the bytes say {}", describe(got),
               *want ? "healthy" : "occupied");
  return 0;
}
