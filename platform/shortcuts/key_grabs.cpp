#include "platform/shortcuts/key_grabs.hpp"

#include "platform/base/thread.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quenzar::keygrab {

namespace {

constexpr std::uint8_t kBadAccess = 10;

// Keysyms of the keys whose modifier bits the server's mapping decides.
constexpr xcb_keysym_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr xcb_keysym_t kNumLock = 0xff7f, kScrollLock = 0xff14;

struct Grab {
  std::string text;  // the chord as the page named it, for errors
  std::vector<xcb_keycode_t> keycodes;
  std::uint16_t modifiers = 0;
  KeyHandler handler;
};

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

std::string chord_text(const KeyChord& c) {
  std::string out;
  if (c.ctrl) out += "CTRL+";
  if (c.alt) out += "ALT+";
  if (c.shift) out += "SHIFT+";
  if (c.logo) out += "LOGO+";
  return out + c.keysym;
}

}  // namespace

struct GrabCore {
  std::chrono::milliseconds limit;
  std::string display;
  int wake[2] = {-1, -1};
  std::promise<Status> connected;

  std::mutex mutex;  // guards ops, stop, ended and names
  std::deque<std::function<void()>> ops;
  bool stop = false;
  bool ended = false;
  std::set<std::string> names;

  // Owned by the grab thread.
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::map<std::string, Grab> grabs;
  std::map<xcb_keycode_t, std::string> held;  // key pressed through a grab -> that grab's name
  std::uint16_t lock_bits = XCB_MOD_MASK_LOCK;
  std::vector<std::uint16_t> lock_combos{0};

  ~GrabCore() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void request_stop() {
    std::lock_guard lock(mutex);
    stop = true;
    char byte = 1;
    (void)!::write(wake[1], &byte, 1);
  }

  // Queues `op` for the grab thread; false once the thread has ended.
  bool post(std::function<void()> op) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    ops.push_back(std::move(op));
    char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    return true;
  }

  // One operation's answer, and whether its caller still waits for it.
  template <class R>
  struct Pending {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<R>> answer;
    bool abandoned = false;
  };

  // Runs `op` on the grab thread and waits at most the limit for its answer. An operation whose
  // caller has given up never takes effect: it is skipped when it has not started yet, and one
  // that succeeds after all is taken back with `undo` (a key grab must not stay held after its
  // registration failed).
  template <class R>
  Result<R> run(std::function<Result<R>()> op, std::function<void()> undo = {}) {
    auto pending = std::make_shared<Pending<R>>();
    auto job = [this, pending, op = std::move(op), undo = std::move(undo)] {
      {
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) return;
      }
      Result<R> r = c ? op() : Result<R>(Error("the connection to the X display is closed"));
      bool take_back = false;
      {
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned)
          take_back = r.ok();
        else
          pending->answer.emplace(std::move(r));
      }
      pending->ready.notify_all();
      if (take_back && undo) undo();
    };
    if (!post(std::move(job))) return Error("the connection to the X display is closed");
    std::unique_lock lock(pending->mutex);
    if (!pending->ready.wait_for(lock, limit, [&] { return pending->answer.has_value(); })) {
      pending->abandoned = true;
      return Error(fmt::format("the X server did not answer within {} ms", limit.count()));
    }
    return std::move(*pending->answer);
  }

  // --- grab thread ---

  void sync() { Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  struct Mapping {
    xcb_keycode_t min = 0;
    std::uint8_t per_keycode = 0;
    Reply<xcb_get_keyboard_mapping_reply_t> reply;
    const xcb_keysym_t* syms = nullptr;
    int count = 0;
    xcb_keysym_t at(xcb_keycode_t code, int column) const {
      int i = (code - min) * per_keycode + column;
      return i < count ? syms[i] : 0;
    }
  };

  Result<Mapping> read_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(c);
    Mapping m;
    m.min = setup->min_keycode;
    m.reply.reset(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr));
    if (!m.reply) return Error("the X server did not give its keyboard mapping");
    m.per_keycode = m.reply->keysyms_per_keycode;
    m.syms = xcb_get_keyboard_mapping_keysyms(m.reply.get());
    m.count = xcb_get_keyboard_mapping_keysyms_length(m.reply.get());
    return m;
  }

  // Which modifier bit each of Alt, Super, Num Lock and Scroll Lock sits on in the server's map.
  struct Masks {
    std::uint16_t alt = XCB_MOD_MASK_1, logo = XCB_MOD_MASK_4, num = XCB_MOD_MASK_2, scroll = 0;
  };

  Masks read_masks(const Mapping& mapping) {
    Masks masks;
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mods) return masks;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    int per = mods->keycodes_per_modifier;
    Masks found{0, 0, 0, 0};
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

  void set_lock_bits(const Masks& masks) {
    lock_bits = XCB_MOD_MASK_LOCK | masks.num | masks.scroll;
    lock_combos.clear();
    std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK, masks.num};
    if (masks.scroll) locks.push_back(masks.scroll);
    for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
      std::uint16_t combo = 0;
      for (std::size_t i = 0; i < locks.size(); ++i)
        if (subset & (1u << i)) combo |= locks[i];
      lock_combos.push_back(combo);
    }
  }

  void release(const Grab& grab) {
    for (auto code : grab.keycodes)
      for (auto lock : lock_combos) xcb_ungrab_key(c, code, root, grab.modifiers | lock);
  }

  Status grab(const std::string& name, const KeyChord& chord, KeyHandler handler) {
    auto text = chord_text(chord);
    if (grabs.count(name)) return Error(fmt::format("{} is already registered", name));
    xcb_keysym_t sym = xkb_keysym_from_name(chord.keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return Error(fmt::format("{}: no key is named {}", text, chord.keysym));
    QZ_TRY(auto mapping, read_mapping());
    auto masks = read_masks(mapping);
    set_lock_bits(masks);
    // The key's unshifted level first; a symbol only on the shifted level needs Shift as well.
    Grab g{text, {}, 0, std::move(handler)};
    bool shifted = false;
    const int codes = mapping.per_keycode ? mapping.count / mapping.per_keycode : 0;
    for (int column = 0; column < 2 && column < mapping.per_keycode && g.keycodes.empty(); ++column) {
      for (int i = 0; i < codes; ++i) {
        auto code = static_cast<xcb_keycode_t>(mapping.min + i);
        if (mapping.at(code, column) == sym) g.keycodes.push_back(code);
      }
      shifted = column == 1;
    }
    if (g.keycodes.empty()) return Error(fmt::format("{}: the keyboard has no key for {}", text, chord.keysym));
    g.modifiers = static_cast<std::uint16_t>((chord.ctrl ? XCB_MOD_MASK_CONTROL : 0) |
                                             (chord.shift || shifted ? XCB_MOD_MASK_SHIFT : 0) |
                                             (chord.alt ? masks.alt : 0) | (chord.logo ? masks.logo : 0));
    for (const auto& [other, held_grab] : grabs)
      if (held_grab.modifiers == g.modifiers)
        for (auto code : g.keycodes)
          for (auto held_code : held_grab.keycodes)
            if (code == held_code) return Error(fmt::format("{} is already registered as {}", text, other));

    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : g.keycodes)
      for (auto lock : lock_combos)
        cookies.push_back(
            xcb_grab_key_checked(c, 1, root, g.modifiers | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> refused;
    for (auto cookie : cookies) {
      Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
      if (error && !refused) refused = error->error_code;
    }
    if (refused) {
      release(g);
      sync();
      if (*refused == kBadAccess) return Error(fmt::format("{} is taken by another program", text));
      return Error(fmt::format("the X server refused to grab {} (error {})", text, *refused));
    }
    grabs.emplace(name, std::move(g));
    return Ok{};
  }

  Status ungrab(const std::string& name) {
    auto it = grabs.find(name);
    if (it == grabs.end()) return Error(fmt::format("{} is not registered", name));
    release(it->second);
    sync();
    grabs.erase(it);
    return Ok{};
  }

  void dispatch(xcb_generic_event_t* event) {
    auto type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (type == XCB_KEY_RELEASE) {
      // Reported for the grab that saw the press, whatever modifiers were let go first.
      auto it = held.find(key->detail);
      if (it == held.end()) return;
      auto name = it->second;
      held.erase(it);
      if (auto g = grabs.find(name); g != grabs.end() && g->second.handler) g->second.handler(KeyState::Released);
      return;
    }
    std::uint16_t modifiers = key->state & 0xff & ~lock_bits;
    for (auto& [name, g] : grabs) {
      if (g.modifiers != modifiers) continue;
      for (auto code : g.keycodes)
        if (code == key->detail) {
          held[key->detail] = name;
          if (g.handler) g.handler(KeyState::Pressed);
          return;
        }
    }
  }

  void serve() {
    const int xfd = xcb_get_file_descriptor(c);
    while (true) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::deque<std::function<void()>> pending;
      {
        std::lock_guard lock(mutex);
        pending.swap(ops);
        if (stop) break;
      }
      for (auto& op : pending) op();
      // Replies read while the operations waited may have queued events behind them.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        dispatch(event);
        std::free(event);
      }
      if (xcb_connection_has_error(c)) break;
    }
  }
};

namespace {

void grab_thread(const std::shared_ptr<GrabCore>& core, std::stop_token stop) {
  std::stop_callback wake(stop, [&core] { core->request_stop(); });
  int screen_number = 0;
  core->c = xcb_connect(core->display.empty() ? nullptr : core->display.c_str(), &screen_number);
  if (int err = xcb_connection_has_error(core->c)) {
    core->connected.set_value(Error(fmt::format("cannot connect to the X display {} (xcb error {})",
                                                core->display.empty() ? "$DISPLAY" : core->display, err)));
  } else {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(core->c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    core->root = it.data->root;
    core->connected.set_value(Ok{});
    core->serve();
    for (const auto& [name, grab] : core->grabs) core->release(grab);
    core->grabs.clear();
    xcb_flush(core->c);
  }
  xcb_disconnect(core->c);
  core->c = nullptr;
  std::deque<std::function<void()>> abandoned;
  {
    std::lock_guard lock(core->mutex);
    core->ended = true;
    abandoned.swap(core->ops);
  }
  for (auto& op : abandoned) op();  // without a connection each answers at once that it is closed
}

}  // namespace

std::optional<KeyChord> chord_from_trigger(std::string_view trigger) {
  KeyChord chord;
  while (true) {
    auto plus = trigger.find('+');
    if (plus == std::string_view::npos) break;
    auto name = trigger.substr(0, plus);
    if (name == "CTRL")
      chord.ctrl = true;
    else if (name == "ALT")
      chord.alt = true;
    else if (name == "SHIFT")
      chord.shift = true;
    else if (name == "LOGO")
      chord.logo = true;
    else
      return std::nullopt;
    trigger.remove_prefix(plus + 1);
  }
  if (trigger.empty()) return std::nullopt;
  chord.keysym = std::string(trigger);
  return chord;
}

Result<std::unique_ptr<X11KeyGrabs>> X11KeyGrabs::open(std::string display, std::chrono::milliseconds limit) {
  auto core = std::make_shared<GrabCore>();
  core->limit = limit;
  core->display = std::move(display);
  if (::pipe2(core->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error(std::strerror(errno));
  auto connected = core->connected.get_future();
  auto thread = base::start_thread({"quenzar-keygrab"}, [core](std::stop_token stop) { grab_thread(core, stop); });
  if (!thread) return Error("cannot start the key grab thread: " + thread.error().message());
  if (connected.wait_for(limit) != std::future_status::ready) {
    // xcb_connect cannot be interrupted: the thread ends when the display answers or the process does.
    thread->request_stop();
    thread->outlive();
    return Error(fmt::format("the X display did not answer within {} ms", limit.count()));
  }
  QZ_CHECK(connected.get());
  return std::unique_ptr<X11KeyGrabs>(new X11KeyGrabs(std::move(core), std::move(*thread)));
}

X11KeyGrabs::X11KeyGrabs(std::shared_ptr<GrabCore> core, base::Thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

X11KeyGrabs::~X11KeyGrabs() {
  thread_.request_stop();
  // A thread inside an exchange with an X server that stopped answering cannot be interrupted: it
  // ends when the server answers or the process does, and owns what it uses.
  if (!thread_.join_for(core_->limit)) thread_.outlive();
}

Status X11KeyGrabs::grab(const std::string& name, const KeyChord& chord, KeyHandler handler) {
  auto core = core_;
  return core->run<Ok>(
      [core, name, chord, handler = std::move(handler)]() mutable -> Status {
        QZ_CHECK(core->grab(name, chord, std::move(handler)));
        std::lock_guard lock(core->mutex);
        core->names.insert(name);
        return Ok{};
      },
      [core, name] {
        (void)core->ungrab(name);
        std::lock_guard lock(core->mutex);
        core->names.erase(name);
      });
}

Status X11KeyGrabs::ungrab(const std::string& name) {
  auto core = core_;
  return core->run<Ok>([core, name]() -> Status {
    QZ_CHECK(core->ungrab(name));
    std::lock_guard lock(core->mutex);
    core->names.erase(name);
    return Ok{};
  });
}

bool X11KeyGrabs::is_grabbed(const std::string& name) const {
  std::lock_guard lock(core_->mutex);
  return core_->names.count(name) > 0;
}

}  // namespace quenzar::keygrab
