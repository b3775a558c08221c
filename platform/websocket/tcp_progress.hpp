#pragma once
// How much of what this side sent a TCP peer has acknowledged: the kernel's count of acknowledged
// bytes on a connected socket (it only grows). Nothing when the socket cannot say (not TCP, or a
// kernel without the count). No errors beyond that; any thread.
#include <cstdint>
#include <optional>

namespace quenzar::websocket {

std::optional<std::uint64_t> tcp_bytes_acked(int socket_fd);

}  // namespace quenzar::websocket
