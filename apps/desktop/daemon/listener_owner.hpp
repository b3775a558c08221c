#pragma once
// Who owns the other end of a loopback TCP connection. The daemon's token and sign-in URLs go
// only to a listener of our own user: the accepted socket of our connection, found in the
// kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) by its two endpoints, carries the uid
// of the listening socket it came from.
// Errors: a text saying why the peer is not trusted. Threading: any thread; reads procfs.
#include "platform/base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace quenzar::daemon {

// An IPv4 address is held in its IPv4-mapped IPv6 form, so that one table row matches either.
struct SocketEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The uid of the row whose local end is `local` and whose remote end is `remote`, in the text of
// /proc/net/tcp or /proc/net/tcp6; nothing when no row matches.
std::optional<uid_t> socket_row_uid(std::string_view table, const SocketEndpoint& local, const SocketEndpoint& remote);

// Ok when the listener behind the connected socket `fd` belongs to `expected` (our effective uid
// by default). The peer's row can lag the connect by a moment; it is looked for up to ~50 ms.
Status check_listener_owner(int fd, std::optional<uid_t> expected = std::nullopt);

}  // namespace quenzar::daemon
