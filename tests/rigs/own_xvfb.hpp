#pragma once
// An X server of the test's own (Xvfb on a display it picks itself), which the test can stop and
// resume to play a server that does not answer. Ended (resumed first) with the object. Link the
// test with xcb.
#include "platform/base/gcc_false_warnings.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenzar::test {

class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // dup2 onto itself would keep the close-on-exec flag: clear it in every case.
      if (fds[1] != 3) ::dup2(fds[1], 3);
      ::fcntl(3, F_SETFD, 0);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes the number and the line feed apart: read to the line feed, or it fails
    // writing the second into a closed pipe.
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    QUENZAR_GCC_FALSE_RESTRICT_BEGIN
    if (!number.empty()) display_ = ":" + std::to_string(std::atoi(number.c_str()));
    QUENZAR_GCC_FALSE_WARNING_END
    // Xvfb resets itself whenever its last client leaves: one connection keeps it steady.
    if (!display_.empty()) keeper_ = xcb_connect(display_.c_str(), nullptr);
  }
  ~OwnXvfb() {
    if (pid_ > 0) {
      resume();
      if (keeper_) xcb_disconnect(keeper_);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* keeper_ = nullptr;
};

}  // namespace quenzar::test
