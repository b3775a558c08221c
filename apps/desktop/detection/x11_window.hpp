#pragma once
// The active X11 window's process id and title, read from the window manager's properties on the
// root window (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST) and on the window (_NET_WM_PID, _NET_WM_NAME,
// WM_NAME). A session (connection, root, atoms) is kept between reads and dropped after a broken
// connection, a failed read of the root or a server that did not answer in time, to be made again
// by the next read. A session belongs to one thread. A read blocks its caller for at most its
// limit, connecting included: never call it on the main thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenzar::detection {

struct X11Session;
struct X11SessionDeleter {
  void operator()(X11Session* s) const;
};
using X11SessionPtr = std::unique_ptr<X11Session, X11SessionDeleter>;

struct WindowTitle {
  std::uint32_t pid = 0;
  std::string title;  // UTF-8
};

// Connects to $DISPLAY when `session` is empty. Nothing when there is no active window, it is not
// in the client list, it has no process id or title, or the display cannot be reached or does not
// answer within `limit`.
std::optional<WindowTitle> read_active_window(X11SessionPtr& session,
                                              std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quenzar::detection
