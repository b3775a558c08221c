// The loopback HTTP fixture: a listener on a system-chosen port served by a thread of its own.
#include "platform/webview/tests/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quenzar::fw::testing {

// Binds a loopback socket, then serves one connection at a time on its own thread until the
// destructor stops it. Port 0 from the zeroed address lets the system choose, and getsockname
// reads the choice back. The thread starts last, once the listener and port are set. Each accepted
// client gets the same page, whatever it asked.
LoopbackHttp::LoopbackHttp(std::string page) : page_(std::move(page)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
  // The flag must be set before the join, or the loop would not end; an idle loop sees it within
  // its 100 ms poll. The listener is closed only after the join, because serve still uses it.
  stop_ = true;
  thread_.join();
  close(listener_);
}

void LoopbackHttp::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the request head; its content does not matter.
    std::string head;
    char buf[4096];
    // Ends at the blank line after the head, at 64 KiB, on end of input or after 2 s of silence;
    // the page is sent in each case.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd c{client, POLLIN, 0};
      if (poll(&c, 1, 2000) <= 0) break;
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page_.size()) +
        "\r\nConnection: close\r\n\r\n" + page_;
    std::size_t sent = 0;
    while (sent < response.size()) {
      const ssize_t n = write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(client);
  }
}

}  // namespace quenzar::fw::testing
