#include "apps/desktop/detection/x11_window.hpp"

#include "platform/base/text.hpp"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quenzar::detection {

enum Atom { kClientList, kActiveWindow, kWmPid, kWmName, kUtf8String, kAtomCount };

struct X11Session {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = XCB_NONE;
  std::array<xcb_atom_t, kAtomCount> atoms{};
};

void X11SessionDeleter::operator()(X11Session* s) const {
  if (s->conn) xcb_disconnect(s->conn);
  delete s;
}

namespace {

constexpr std::array<std::string_view, kAtomCount> kAtomNames = {"_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW",
                                                                 "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};

// The whole value, however long: offset 0, length 2^30 - 1 units of 32 bits, no delete.
constexpr std::uint32_t kWholeValue = 1'073'741'823;

// A reply that frees itself.
struct Reply {
  xcb_get_property_reply_t* reply = nullptr;
  bool error = false;
  Reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* err = nullptr;
    reply = xcb_get_property_reply(c, cookie, &err);
    if (err) {
      error = true;
      std::free(err);
    }
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { std::free(reply); }
  bool ok() const { return reply && !error; }
  std::string_view bytes() const {
    return {static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply))};
  }
  // The 32-bit values of a format-32 reply (empty for any other format).
  std::size_t count32() const { return reply->format == 32 ? bytes().size() / 4 : 0; }
  std::uint32_t value32(std::size_t i) const {
    std::uint32_t v;
    std::memcpy(&v, bytes().data() + 4 * i, 4);
    return v;
  }
};

X11SessionPtr connect_session() {
  int screen_number = 0;
  X11SessionPtr s(new X11Session);
  s->conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(s->conn)) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(s->conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  s->root = it.data->root;
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
  for (int i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(s->conn, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  bool ok = true;
  for (int i = 0; i < kAtomCount; ++i) {
    xcb_generic_error_t* err = nullptr;
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(s->conn, cookies[i], &err);
    if (r && !err)
      s->atoms[i] = r->atom;
    else
      ok = false;
    std::free(r);
    std::free(err);
  }
  return ok ? std::move(s) : nullptr;
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  return xcb_get_property(c, 0, w, property, type, 0, kWholeValue);
}

}  // namespace

std::optional<WindowTitle> read_active_window(X11SessionPtr& session) {
  if (!session) session = connect_session();
  if (!session) return std::nullopt;
  xcb_connection_t* c = session->conn;
  const auto& atom = session->atoms;

  // Both root properties in one exchange with the server.
  auto active_cookie = ask(c, session->root, atom[kActiveWindow], XCB_ATOM_WINDOW);
  auto list_cookie = ask(c, session->root, atom[kClientList], XCB_ATOM_WINDOW);
  Reply active_reply(c, active_cookie);
  Reply list_reply(c, list_cookie);
  if (!active_reply.ok() || !list_reply.ok() || xcb_connection_has_error(c)) {
    session.reset();
    return std::nullopt;
  }
  if (active_reply.count32() == 0 || active_reply.value32(0) == 0) return std::nullopt;
  const xcb_window_t active = active_reply.value32(0);
  bool listed = false;
  for (std::size_t i = 0; i < list_reply.count32() && !listed; ++i) listed = list_reply.value32(i) == active;
  // Only the active window's title is used, so only its properties are asked for; all three
  // requests go out before the first reply is read.
  if (!listed) return std::nullopt;
  auto pid_cookie = ask(c, active, atom[kWmPid], XCB_ATOM_CARDINAL);
  auto net_name_cookie = ask(c, active, atom[kWmName], atom[kUtf8String]);
  auto name_cookie = ask(c, active, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  Reply pid(c, pid_cookie);
  Reply net_name(c, net_name_cookie);
  Reply name(c, name_cookie);
  if (xcb_connection_has_error(c)) {
    session.reset();
    return std::nullopt;
  }
  // An error on the window (it has just been destroyed) skips it.
  if (!pid.ok() || !net_name.ok() || !name.ok() || pid.count32() == 0) return std::nullopt;
  WindowTitle w;
  w.pid = pid.value32(0);
  w.title = !net_name.bytes().empty() ? base::to_utf8_lossy(net_name.bytes()) : base::latin1_to_utf8(name.bytes());
  if (w.title.empty()) return std::nullopt;
  return w;
}

}  // namespace quenzar::detection
