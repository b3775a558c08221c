// Finds the uid that owns a loopback connection's listening end in /proc/net/tcp and tcp6, and
// refuses a peer of another user.
#include "apps/desktop/daemon/listener_owner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenzar::daemon {

namespace {

// "0100007F:2241": the address as the kernel's 32-bit words in host order, then the port.
std::optional<SocketEndpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon), port = text.substr(colon + 1);
  // Eight hex digits are an IPv4 address, 32 an IPv6 one; any other length is not an address.
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  SocketEndpoint ep;
  std::uint8_t* out = ep.address.data();
  // The prefix takes bytes 10 and 11, and out moves to byte 12 so that the loop below fills the
  // last four.
  if (addr.size() == 8) {  // IPv4: ::ffff:a.b.c.d
    out[10] = out[11] = 0xFF;
    out += 12;
  }
  for (std::size_t i = 0; i < addr.size(); i += 8) {
    std::uint32_t word = 0;
    auto r = std::from_chars(addr.data() + i, addr.data() + i + 8, word, 16);
    // All eight digits must be used up, so a word with a stray character rejects the whole
    // endpoint.
    if (r.ec != std::errc() || r.ptr != addr.data() + i + 8) return std::nullopt;
    std::memcpy(out + i / 2, &word, 4);
  }
  // The port is a plain hex number and needs no byte swap: "2241" is 8769.
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 0xFFFF) return std::nullopt;
  ep.port = static_cast<std::uint16_t>(p);
  return ep;
}

bool same(const SocketEndpoint& a, const SocketEndpoint& b) { return a.port == b.port && a.address == b.address; }

// Gives a socket address the same 16-byte form as parse_endpoint gives a table row, so that same()
// can compare the two. Families other than IPv4 and IPv6 give nothing.
std::optional<SocketEndpoint> endpoint_of(const sockaddr_storage& ss) {
  SocketEndpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ep.address[10] = ep.address[11] = 0xFF;
    std::memcpy(ep.address.data() + 12, &in.sin_addr, 4);
    ep.port = ntohs(in.sin_port);
    return ep;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(ep.address.data(), &in6.sin6_addr, 16);
    ep.port = ntohs(in6.sin6_port);
    return ep;
  }
  return std::nullopt;
}

// A table that cannot be opened reads as empty text, in which socket_row_uid finds no row.
std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uid_t> socket_row_uid(std::string_view table, const SocketEndpoint& local, const SocketEndpoint& remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retransmits, uid;
    // The queue pair and the timer pair are each one field, joined by a colon, which makes the uid
    // the eighth. Shorter lines are skipped.
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
    auto l = parse_endpoint(loc), r = parse_endpoint(rem);
    // Both ends must match. The listening socket's own row has no remote end, so it is passed over
    // and the row of the accepted socket is found.
    if (!l || !r || !same(*l, local) || !same(*r, remote)) continue;
    unsigned long value = 0;
    auto res = std::from_chars(uid.data(), uid.data() + uid.size(), value, 10);
    if (res.ec != std::errc()) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

Status check_listener_owner(int fd, std::optional<uid_t> expected) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return Error(std::strerror(errno));
  // getsockname has overwritten len with the size of our address, so it is set again to the full
  // buffer.
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return Error(std::strerror(errno));
  auto local = endpoint_of(ours), peer = endpoint_of(theirs);
  if (!local || !peer) return Error("not a TCP/IP connection");
  // A connection to itself (same port at both ends) has no listener at all.
  if (same(*local, *peer)) return Error(fmt::format("port {} has no listener", peer->port));
  const uid_t want = expected.value_or(::geteuid());
  // The listener's side of our connection: its local end is our peer, its remote end is us.
  for (int attempt = 0; attempt < 25; ++attempt) {
    // Both tables are needed even for an IPv4 connection: a listener on a dual-stack IPv6 socket
    // has its row in tcp6, with the address as ::ffff:127.0.0.1.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (auto uid = socket_row_uid(read_table(table), *peer, *local)) {
        // The first matching row decides at once, for or against; only a row not yet there is
        // worth another attempt.
        if (*uid == want) return Ok{};
        return Error(fmt::format("the listener on port {} belongs to another user (uid {})", peer->port, *uid));
      }
    }
    // Each attempt reads the tables again after this pause, 25 times at 2 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An unknown owner is refused just as a foreign one is.
  return Error(fmt::format("the owner of the listener on port {} cannot be found", peer->port));
}

}  // namespace quenzar::daemon
