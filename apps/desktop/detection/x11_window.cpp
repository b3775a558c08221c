// Reads the active window's pid and title over XCB, each reply awaited with a deadline; the
// connection is made on a thread of its own so a server that does not answer cannot hold a read.
#include "apps/desktop/detection/x11_window.hpp"

#include "platform/base/text.hpp"
#include "platform/base/thread.hpp"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <poll.h>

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

using Clock = std::chrono::steady_clock;

// The reply to request `sequence`, waiting at most until `deadline`; nothing (and `*error` unset)
// when the deadline passed or the connection broke first.
void* wait_reply(xcb_connection_t* c, unsigned int sequence, Clock::time_point deadline, xcb_generic_error_t** error) {
  xcb_flush(c);
  while (true) {
    void* reply = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, error)) return reply;
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

// A reply that frees itself.
struct Reply {
  xcb_get_property_reply_t* reply = nullptr;
  bool error = false;
  Reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie, Clock::time_point deadline) {
    xcb_generic_error_t* err = nullptr;
    reply = static_cast<xcb_get_property_reply_t*>(wait_reply(c, cookie.sequence, deadline, &err));
    if (err) {
      error = true;
      std::free(err);
    }
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { std::free(reply); }
  bool ok() const { return reply && !error; }
  // Neither a reply nor an error: the deadline passed or the connection broke.
  bool missing() const { return !reply && !error; }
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

// xcb's set-up exchange waits on the server without a limit, so it runs on a thread of its own
// that the caller waits for until its deadline. A set-up that outlives the deadline ends on its
// own when the server answers or goes, and no other starts meanwhile: a stopped server holds one
// such thread, never one per caller.
struct PendingSetup {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool abandoned = false;
  xcb_connection_t* c = nullptr;
  int screen = 0;
};

std::atomic<bool> g_setup_outstanding{false};

xcb_connection_t* connect_within(Clock::time_point deadline, int& screen) {
  if (g_setup_outstanding.load()) return nullptr;
  auto pending = std::make_shared<PendingSetup>();
  auto setup = [pending] {
    int number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &number);
    std::unique_lock lock(pending->mutex);
    if (pending->abandoned) {
      lock.unlock();
      xcb_disconnect(c);
      g_setup_outstanding.store(false);
      return;
    }
    pending->c = c;
    pending->screen = number;
    pending->done = true;
    pending->ready.notify_all();
  };
  // Nobody joins it: the set-up may outlive the caller's deadline (see PendingSetup).
  if (!base::start_outliving_thread({"quenzar-x11"}, std::move(setup))) return nullptr;
  std::unique_lock lock(pending->mutex);
  if (!pending->ready.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->abandoned = true;
    g_setup_outstanding.store(true);
    return nullptr;
  }
  screen = pending->screen;
  return pending->c;
}

X11SessionPtr connect_session(Clock::time_point deadline) {
  int screen_number = 0;
  X11SessionPtr s(new X11Session);
  s->conn = connect_within(deadline, screen_number);
  if (!s->conn || xcb_connection_has_error(s->conn)) return nullptr;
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
    auto* r = static_cast<xcb_intern_atom_reply_t*>(wait_reply(s->conn, cookies[i].sequence, deadline, &err));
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

std::optional<WindowTitle> read_active_window(X11SessionPtr& session, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!session) session = connect_session(deadline);
  if (!session) return std::nullopt;
  xcb_connection_t* c = session->conn;
  const auto& atom = session->atoms;

  // Both root properties in one exchange with the server.
  auto active_cookie = ask(c, session->root, atom[kActiveWindow], XCB_ATOM_WINDOW);
  auto list_cookie = ask(c, session->root, atom[kClientList], XCB_ATOM_WINDOW);
  Reply active_reply(c, active_cookie, deadline);
  Reply list_reply(c, list_cookie, deadline);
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
  Reply pid(c, pid_cookie, deadline);
  Reply net_name(c, net_name_cookie, deadline);
  Reply name(c, name_cookie, deadline);
  // Replies still owed (the server did not answer in time) leave the connection unusable.
  if (xcb_connection_has_error(c) || pid.missing() || net_name.missing() || name.missing()) {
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
