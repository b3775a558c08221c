#pragma once
// The X11 side of the key grabs: one connection to a display, the combinations grabbed on its root
// window (each once for every combination of the lock keys, so Caps Lock or Num Lock never hide
// it), and the key events read from it, reported pressed and released until released again. The
// display is connected on the first grab; a connection once lost or ended stays ended.
// Errors: texts naming the combination (taken by another program, no such key on the keyboard).
// Threading: none of its own and no locks: the grab thread makes every call, handlers run in them.
#include "platform/base/result.hpp"
#include "platform/shortcuts/chord.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quenzar::keygrab {

enum class KeyState { Pressed, Released };
using KeyHandler = std::function<void(KeyState)>;

class GrabExchange {
 public:
  // `display` is $DISPLAY when empty. Connects nothing yet.
  explicit GrabExchange(std::string display);
  ~GrabExchange();  // end()
  GrabExchange(const GrabExchange&) = delete;
  GrabExchange& operator=(const GrabExchange&) = delete;

  // Connects unless connected; an error once the connection has ended.
  Status connect();
  bool connected() const { return c_ != nullptr; }
  // The connection's descriptor for poll, -1 without one.
  int fd() const;

  // Grabs `chord` under `name`; all or nothing. A name or combination already held here, or held
  // by another program, is an error.
  Status grab(const std::string& name, const KeyChord& chord, KeyHandler handler);
  // Releases the grab of `name`; the server has dropped it when this returns.
  Status ungrab(const std::string& name);
  bool holds(const std::string& name) const { return grabs_.count(name) > 0; }

  // Passes every event read so far to the handlers; a broken connection ends here.
  void dispatch_events();
  // Releases every grab and disconnects; later grabs fail.
  void end();

 private:
  struct Grab {
    std::string text;  // the chord as the page named it, for errors
    std::vector<std::uint8_t> keycodes;
    std::uint16_t modifiers = 0;
    KeyHandler handler;
  };
  struct Mapping;
  struct Masks;

  Result<Mapping> read_mapping();
  Masks read_masks(const Mapping& mapping);
  void set_lock_bits(const Masks& masks);
  void release(const Grab& grab);
  void sync();
  void dispatch(std::uint8_t type, std::uint8_t keycode, std::uint16_t state);

  std::string display_;
  xcb_connection_t* c_ = nullptr;
  bool ended_ = false;
  std::uint32_t root_ = 0;
  std::map<std::string, Grab> grabs_;
  std::map<std::uint8_t, std::string> held_;  // key pressed through a grab -> that grab's name
  std::uint16_t lock_bits_ = 2;               // XCB_MOD_MASK_LOCK until the server's map is read
  std::vector<std::uint16_t> lock_combos_{0};
};

}  // namespace quenzar::keygrab
