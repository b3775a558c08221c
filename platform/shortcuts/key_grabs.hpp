#pragma once
// Global key combinations on an X11 display: each one is grabbed on the root window (once for
// every combination of the lock keys, so Caps Lock or Num Lock never hide it) and reported when
// pressed and released, until it is released again. One X connection and one thread of its own.
// Errors: texts naming the combination (taken by another program, no such key on the keyboard,
// the X server not answering within the limit). Threading: any thread; handlers run on the
// grab thread.
#include "platform/base/result.hpp"
#include "platform/base/thread.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::keygrab {

// A combination in the portal's trigger notation: "CTRL+ALT+SHIFT+LOGO+<XKB keysym name>".
struct KeyChord {
  bool ctrl = false, alt = false, shift = false, logo = false;
  std::string keysym;
};
std::optional<KeyChord> chord_from_trigger(std::string_view trigger);

enum class KeyState { Pressed, Released };
using KeyHandler = std::function<void(KeyState)>;

struct GrabCore;

class X11KeyGrabs {
 public:
  // Connects to `display` ($DISPLAY when empty); every exchange with the server waits at most `limit`.
  static Result<std::unique_ptr<X11KeyGrabs>> open(std::string display = {},
                                                   std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~X11KeyGrabs();  // releases every grab and disconnects (waiting at most the limit)
  X11KeyGrabs(const X11KeyGrabs&) = delete;
  X11KeyGrabs& operator=(const X11KeyGrabs&) = delete;

  // Grabs `chord` under `name`; all or nothing. A name or combination already held here, or held
  // by another program, is an error.
  Status grab(const std::string& name, const KeyChord& chord, KeyHandler handler);
  // Releases the grab of `name`; the server has dropped it when this returns.
  Status ungrab(const std::string& name);
  bool is_grabbed(const std::string& name) const;

 private:
  X11KeyGrabs(std::shared_ptr<GrabCore> core, base::Thread thread);
  std::shared_ptr<GrabCore> core_;
  base::Thread thread_;
};

}  // namespace quenzar::keygrab
