#pragma once
// The framework's global-shortcut module for X11 sessions (the "native" backend): the page's
// accelerators become root-window key grabs on the X display, reported to a delivery function
// when pressed and released. The display is opened on first use, so a session without one
// fails only the calls that need it. Errors: texts naming the accelerator. Threading: any
// thread; each call waits a bounded time for the X server; deliveries run on the grab thread.
#include "platform/base/result.hpp"
#include "platform/shortcuts/key_grabs.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenzar::shortcuts {

class NativeShortcuts {
 public:
  using Delivery = std::function<void(const std::string& accelerator, keygrab::KeyState state)>;

  explicit NativeShortcuts(std::string display = {}, std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~NativeShortcuts();

  bool is_registered(const std::string& accelerator) const;
  // Grabs every accelerator or none of them.
  Status register_shortcuts(const std::vector<std::string>& accelerators, Delivery deliver);
  Status unregister_shortcuts(const std::vector<std::string>& accelerators);
  // Releases every grab and the display (at exit).
  void close();

 private:
  Result<keygrab::X11KeyGrabs*> grabs();

  std::string display_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;  // one call at a time; the grabs answer within the limit
  std::unique_ptr<keygrab::X11KeyGrabs> grabs_;
};

}  // namespace quenzar::shortcuts
