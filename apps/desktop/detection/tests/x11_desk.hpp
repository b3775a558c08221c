#pragma once
// A window manager's view of the desktop for tests: top-level windows with chosen titles and
// process ids, the root's client list and active window. No window manager runs; the properties
// are all the scan reads. The windows live as long as the object's connection.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenzar::detection::testing {

class X11Desk {
 public:
  X11Desk() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X display");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    client_list_ = atom("_NET_CLIENT_LIST");
    active_ = atom("_NET_ACTIVE_WINDOW");
    pid_ = atom("_NET_WM_PID");
    net_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~X11Desk() { xcb_disconnect(conn_); }
  X11Desk(const X11Desk&) = delete;
  X11Desk& operator=(const X11Desk&) = delete;

  // A window with a UTF-8 title (_NET_WM_NAME) and/or a Latin-1 one (WM_NAME), added to the list.
  xcb_window_t add(std::optional<std::uint32_t> pid, const std::string& utf8_title,
                   const std::string& latin1_title = "") {
    xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pid) xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, pid_, XCB_ATOM_CARDINAL, 32, 1, &*pid);
    if (!utf8_title.empty())
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, net_name_, utf8_, 8, utf8_title.size(), utf8_title.data());
    if (!latin1_title.empty())
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, latin1_title.size(),
                          latin1_title.data());
    windows_.push_back(w);
    set_list(windows_);
    return w;
  }

  void activate(xcb_window_t w) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, active_, XCB_ATOM_WINDOW, 32, 1, &w);
    sync();
  }

  // Closes every window and empties the root's properties.
  void clear() {
    for (auto w : windows_) xcb_destroy_window(conn_, w);
    windows_.clear();
    set_list(windows_);
    activate(XCB_NONE);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::string(name).size(), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  void set_list(const std::vector<xcb_window_t>& list) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, client_list_, XCB_ATOM_WINDOW, 32, list.size(),
                        list.data());
    sync();
  }
  // One round trip: every request before it has been handled by the server.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_atom_t client_list_, active_, pid_, net_name_, utf8_;
  std::vector<xcb_window_t> windows_;
};

}  // namespace quenzar::detection::testing
