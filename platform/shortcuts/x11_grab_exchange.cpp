// The X11 key grabs over XCB: keysym names to keycodes, a grab per lock-key combination,
// grabs taken by another program reported, and key presses and releases dispatched.
#include "platform/shortcuts/x11_grab_exchange.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace quenzar::keygrab {

namespace {

// The X protocol's Access error, which a key grab gets when another client already holds the same
// key and modifiers.
constexpr std::uint8_t kBadAccess = 10;

// Keysyms of the keys whose modifier bits the server's mapping decides.
constexpr xcb_keysym_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr xcb_keysym_t kNumLock = 0xff7f, kScrollLock = 0xff14;

// XCB hands out replies and errors as malloc'd blocks that the caller must release with free, not
// delete.
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace

// `syms` points into the block owned by `reply`, so it is valid only as long as that. Moving a
// Mapping is fine, since the block itself stays where it is.
struct GrabExchange::Mapping {
  xcb_keycode_t min = 0;
  std::uint8_t per_keycode = 0;
  Reply<xcb_get_keyboard_mapping_reply_t> reply;
  const xcb_keysym_t* syms = nullptr;
  int count = 0;
  xcb_keysym_t at(xcb_keycode_t code, int column) const {
    // The table is flat, one row per keycode. With `min` 8 and 7 symbols per row, keycode 10 at
    // column 1 is index 2 * 7 + 1 = 15. Past the end the answer is 0, which is NoSymbol.
    int i = (code - min) * per_keycode + column;
    return i < count ? syms[i] : 0;
  }
};

// Which modifier bit each of Alt, Super, Num Lock and Scroll Lock sits on in the server's map.
struct GrabExchange::Masks {
  // These are the usual places, kept when the server's map does not show the key; a zero `scroll`
  // means that no bit carries Scroll Lock.
  std::uint16_t alt = XCB_MOD_MASK_1, logo = XCB_MOD_MASK_4, num = XCB_MOD_MASK_2, scroll = 0;
};

GrabExchange::GrabExchange(std::string display) : display_(std::move(display)) {}

GrabExchange::~GrabExchange() { end(); }

Status GrabExchange::connect() {
  if (c_) return Ok{};
  if (ended_) return Error("the connection to the X display is closed");
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number);
  if (int err = xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when it fails, and that object still has to be freed this
    // way. `c_` is not set yet, so a later call can try again.
    xcb_disconnect(c);
    return Error(fmt::format("cannot connect to the X display {} (xcb error {})",
                             display_.empty() ? "$DISPLAY" : display_, err));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The display name may choose a screen: ":0.1" gives number 1, so the iterator moves one step.
  // Grabs are made on that screen's root window.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  c_ = c;
  return Ok{};
}

int GrabExchange::fd() const { return c_ ? xcb_get_file_descriptor(c_) : -1; }

void GrabExchange::end() {
  if (c_) {
    for (const auto& [name, grab] : grabs_) release(grab);
    // The ungrab requests are only buffered until this flush.
    xcb_flush(c_);
    xcb_disconnect(c_);
    c_ = nullptr;
  }
  grabs_.clear();
  held_.clear();
  // Set even when there never was a connection, so that `connect` refuses from here on. A second
  // call finds `c_` null and does no harm.
  ended_ = true;
}

void GrabExchange::sync() {
  // A cheap request with a reply, used as a barrier: when the reply is here, the server has
  // processed everything sent before it.
  Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

Result<GrabExchange::Mapping> GrabExchange::read_mapping() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  Mapping m;
  m.min = setup->min_keycode;
  m.reply.reset(xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr));
  if (!m.reply) return Error("the X server did not give its keyboard mapping");
  m.per_keycode = m.reply->keysyms_per_keycode;
  m.syms = xcb_get_keyboard_mapping_keysyms(m.reply.get());
  m.count = xcb_get_keyboard_mapping_keysyms_length(m.reply.get());
  return m;
}

GrabExchange::Masks GrabExchange::read_masks(const Mapping& mapping) {
  Masks masks;
  Reply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
  if (!mods) return masks;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
  int per = mods->keycodes_per_modifier;
  // Starts from zeros, not the defaults, so that "not seen" can be told from a real bit; only bits
  // that were found replace the defaults below.
  Masks found{0, 0, 0, 0};
  // The map has eight rows, Shift to Mod5, of `per` keycodes each, and a keycode of 0 is an empty
  // slot. Row 3 gives 1 << 3 = 8, which is Mod1. Where a key is listed under several rows, the
  // lowest bit wins.
  for (int bit = 0; bit < 8; ++bit)
    for (int k = 0; k < per; ++k)
      for (int col = 0; col < mapping.per_keycode && codes[bit * per + k]; ++col) {
        xcb_keysym_t sym = mapping.at(codes[bit * per + k], col);
        auto mask = static_cast<std::uint16_t>(1u << bit);
        if ((sym == kAltL || sym == kAltR) && !found.alt) found.alt = mask;
        if ((sym == kSuperL || sym == kSuperR) && !found.logo) found.logo = mask;
        if (sym == kNumLock && !found.num) found.num = mask;
        if (sym == kScrollLock && !found.scroll) found.scroll = mask;
      }
  if (found.alt) masks.alt = found.alt;
  if (found.logo) masks.logo = found.logo;
  if (found.num) masks.num = found.num;
  masks.scroll = found.scroll;
  return masks;
}

void GrabExchange::set_lock_bits(const Masks& masks) {
  lock_bits_ = XCB_MOD_MASK_LOCK | masks.num | masks.scroll;
  lock_combos_.clear();
  std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK, masks.num};
  if (masks.scroll) locks.push_back(masks.scroll);
  // Counts through all subsets of the lock bits. With Caps Lock 2 and Num Lock 16 they are 0, 2,
  // 16 and 18; a Scroll Lock bit doubles that to eight.
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    std::uint16_t combo = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) combo |= locks[i];
    lock_combos_.push_back(combo);
  }
}

void GrabExchange::release(const Grab& grab) {
  // Unchecked and unflushed: callers follow with `sync` or a flush when the server must have
  // acted. Ungrabbing a combination this client does not hold has no effect.
  for (auto code : grab.keycodes)
    for (auto lock : lock_combos_) xcb_ungrab_key(c_, code, root_, grab.modifiers | lock);
}

Status GrabExchange::grab(const std::string& name, const KeyChord& chord, KeyHandler handler) {
  QZ_CHECK(connect());
  auto text = chord_text(chord);
  if (grabs_.count(name)) return Error(fmt::format("{} is already registered", name));
  xcb_keysym_t sym = xkb_keysym_from_name(chord.keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) return Error(fmt::format("{}: no key is named {}", text, chord.keysym));
  QZ_TRY(auto mapping, read_mapping());
  auto masks = read_masks(mapping);
  set_lock_bits(masks);
  // The key's unshifted level first; a symbol only on the shifted level needs Shift as well.
  Grab g{text, {}, 0, std::move(handler)};
  bool shifted = false;
  const int codes = mapping.per_keycode ? mapping.count / mapping.per_keycode : 0;
  // Column 0 is the plain level, column 1 the one with Shift, and the search stops at the first
  // column with a match. On a US layout "plus" is found only in column 1, on the key of "equal",
  // so `shifted` turns true. Every keycode with the symbol in that column is taken.
  for (int column = 0; column < 2 && column < mapping.per_keycode && g.keycodes.empty(); ++column) {
    for (int i = 0; i < codes; ++i) {
      auto code = static_cast<xcb_keycode_t>(mapping.min + i);
      if (mapping.at(code, column) == sym) g.keycodes.push_back(code);
    }
    shifted = column == 1;
  }
  if (g.keycodes.empty()) return Error(fmt::format("{}: the keyboard has no key for {}", text, chord.keysym));
  // For CTRL+LOGO+plus with Super on Mod4 this is 4 | 1 | 64 = 69, the 1 being the Shift that the
  // symbol itself needs.
  g.modifiers = static_cast<std::uint16_t>((chord.ctrl ? XCB_MOD_MASK_CONTROL : 0) |
                                           (chord.shift || shifted ? XCB_MOD_MASK_SHIFT : 0) |
                                           (chord.alt ? masks.alt : 0) | (chord.logo ? masks.logo : 0));
  // The server would not report this clash: a client that grabs the same combination again just
  // replaces its own grab. Comparing keycodes also catches two different keysyms that sit on one
  // key.
  for (const auto& [other, held_grab] : grabs_)
    if (held_grab.modifiers == g.modifiers)
      for (auto code : g.keycodes)
        for (auto held_code : held_grab.keycodes)
          if (code == held_code) return Error(fmt::format("{} is already registered as {}", text, other));

  std::vector<xcb_void_cookie_t> cookies;
  // All requests go out before any result is read, so the server's answers are not awaited one by
  // one.
  for (auto code : g.keycodes)
    for (auto lock : lock_combos_)
      cookies.push_back(
          xcb_grab_key_checked(c_, 1, root_, g.modifiers | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::optional<std::uint8_t> refused;
  for (auto cookie : cookies) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
    // The first error is the one reported, but the loop still reads the result of every cookie.
    if (error && !refused) refused = error->error_code;
  }
  if (refused) {
    // Some combinations may have been granted before one was refused. They are all given back, and
    // the `sync` makes sure of it before the caller hears of the failure.
    release(g);
    sync();
    if (*refused == kBadAccess) return Error(fmt::format("{} is taken by another program", text));
    return Error(fmt::format("the X server refused to grab {} (error {})", text, *refused));
  }
  grabs_.emplace(name, std::move(g));
  return Ok{};
}

Status GrabExchange::ungrab(const std::string& name) {
  auto it = grabs_.find(name);
  if (it == grabs_.end()) return Error(fmt::format("{} is not registered", name));
  release(it->second);
  sync();
  // Erased last, because `release` reads the keycodes and modifiers from this entry. A key still
  // down keeps its entry in `held_`, but its release then finds no grab of that name and is not
  // reported.
  grabs_.erase(it);
  return Ok{};
}

void GrabExchange::dispatch(std::uint8_t type, std::uint8_t keycode, std::uint16_t state) {
  if (type == XCB_KEY_RELEASE) {
    // Reported for the grab that saw the press, whatever modifiers were let go first.
    auto it = held_.find(keycode);
    if (it == held_.end()) return;
    auto name = it->second;
    // The entry goes before the handler runs, so one press gives at most one release.
    held_.erase(it);
    if (auto g = grabs_.find(name); g != grabs_.end() && g->second.handler) g->second.handler(KeyState::Released);
    return;
  }
  // The low eight bits are the modifiers, the higher ones mouse buttons. Control + Alt with Num
  // Lock on arrives as 4 + 8 + 16 = 28; without the lock bits it is 12, which equals the stored
  // value.
  std::uint16_t modifiers = state & 0xff & ~lock_bits_;
  for (auto& [name, g] : grabs_) {
    if (g.modifiers != modifiers) continue;
    for (auto code : g.keycodes)
      if (code == keycode) {
        // Remembered by keycode, since by the time of the release the modifiers may have changed
        // and could no longer identify the grab.
        held_[keycode] = name;
        if (g.handler) g.handler(KeyState::Pressed);
        return;
      }
  }
}

void GrabExchange::dispatch_events() {
  if (!c_) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    auto type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      dispatch(static_cast<std::uint8_t>(type), key->detail, key->state);
    }
    std::free(event);
  }
  // xcb_poll_for_event returns null both when the queue is empty and when the connection broke, so
  // the difference is checked here. Ending makes `fd` return -1; otherwise the grab thread's poll
  // would keep waking at once on a dead descriptor.
  if (xcb_connection_has_error(c_)) end();
}

}  // namespace quenzar::keygrab
