#pragma once
// An owned file descriptor, closed when it goes out of scope. No errors (close's result is of no
// use once the descriptor is dropped); not shared between threads.
#include <unistd.h>

#include <utility>

namespace quenzar::base {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace quenzar::base
