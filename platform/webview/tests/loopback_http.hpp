#pragma once
// A tiny HTTP server on 127.0.0.1 (port chosen by the system) that answers every GET with one
// fixed HTML page. Test fixture only.
#include <atomic>
#include <string>
#include <thread>

namespace quenzar::fw::testing {

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::string page);
  ~LoopbackHttp();
  int port() const { return port_; }

 private:
  void serve();
  std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quenzar::fw::testing
