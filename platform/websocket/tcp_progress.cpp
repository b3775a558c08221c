// Kept apart from the client: the kernel's own tcp_info (with the acknowledged-bytes count) clashes
// with the C library's header that the client's libraries include.
#include "platform/websocket/tcp_progress.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace quenzar::websocket {

std::optional<std::uint64_t> tcp_bytes_acked(int socket_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Older kernels fill in less of the record; the count must be inside what they filled.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::optional<TcpStreamCounts> tcp_stream_counts(int socket_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) return std::nullopt;
  // Every byte is counted again when it is sent again: what left once is the difference.
  const std::uint64_t sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
  return TcpStreamCounts{sent + info.tcpi_notsent_bytes, sent};
}

}  // namespace quenzar::websocket
