#pragma once
// Stand-ins for a PulseAudio server that is not there or does not answer, selected through
// PULSE_SERVER for the lifetime of the object.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenzar::audio::testing {

namespace fs = std::filesystem;

// A unix socket that listens and never accepts: the client's connect succeeds through the
// backlog, and then nothing ever answers. Not accepting keeps the server side from adding file
// descriptors of its own to this process.
struct SilentServer {
  fs::path dir;
  int listen_fd = -1;

  SilentServer() {
    char tmpl[] = "/tmp/silent-pulse.XXXXXX";
    dir = mkdtemp(tmpl);
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "native").string();
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd, 64) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
  }
  ~SilentServer() {
    close(listen_fd);
    fs::remove_all(dir);
  }
  std::string address() const { return "unix:" + (dir / "native").string(); }
};

struct ServerEnv {
  explicit ServerEnv(const std::string& server) { setenv("PULSE_SERVER", server.c_str(), 1); }
  ~ServerEnv() { unsetenv("PULSE_SERVER"); }
};

}  // namespace quenzar::audio::testing
