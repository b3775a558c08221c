#pragma once
// How much of what this side sent a TCP peer has acknowledged: the kernel's count of acknowledged
// bytes on a connected socket (it only grows); and where the outgoing stream stands: bytes handed
// to the kernel and bytes transmitted. Nothing when the socket cannot say (not TCP, or a kernel
// without the counts). No errors beyond that; any thread.
#include <cstdint>
#include <optional>

namespace quenzar::websocket {

std::optional<std::uint64_t> tcp_bytes_acked(int socket_fd);
struct TcpStreamCounts {
  std::uint64_t handed = 0, sent = 0;
};
std::optional<TcpStreamCounts> tcp_stream_counts(int socket_fd);

}  // namespace quenzar::websocket
