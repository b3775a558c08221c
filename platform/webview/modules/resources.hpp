#pragma once
// What a page holds by number ("rid"): images, menus and their items, trays, stores, line
// readers, update releases. Each window has a table of its own, so a number is worth nothing in
// another window; a new document in the window, or the window's end, drops its table. A value
// lives as long as a table or a native holder keeps it. What a value takes (an image's pixels, a
// store) is counted against the room the pages may hold by id, per window and in all, and given
// back with the value. Errors: a number that is absent or names another kind answers "unknown
// resource"; a value with no room, or made for a page that has been replaced since its call
// came, is a Failure. Threading: any thread (one mutex).
#include "platform/webview/modules/module_support.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

namespace quenzar::fw::modules {

class ResourceTable {
 public:
  // `current_page` answers App::page_generation.
  ResourceTable(std::function<std::uint64_t(std::string_view label)> current_page, RoomLimits held);

  // Room for `bytes` of `what` ("the image") more in what the page of window `label` holds, or a
  // Failure naming the bound that would be passed. Taken before the value is made, so that what
  // has no room is never made.
  Room::Hold reserve(const std::string& label, std::size_t bytes, std::string_view what);

  // Holds `value` (with the room reserved for it) for page `page` of window `label` and answers
  // its number; a Failure, with the value dropped, when the window shows another page by now.
  template <class T>
  std::uint32_t add(std::string_view label, std::uint64_t page, std::shared_ptr<T> value, Room::Hold room = {}) {
    return add_entry(label, page, std::type_index(typeid(T)),
                     std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)), std::move(room));
  }
  // Nothing when absent or of another kind.
  template <class T>
  std::shared_ptr<T> get(std::string_view label, std::uint32_t rid) const {
    return std::static_pointer_cast<T>(find_entry(label, rid, std::type_index(typeid(T))));
  }
  // The number under which the window already holds `value`.
  template <class T>
  std::optional<std::uint32_t> rid_of(std::string_view label, const T* value) const {
    return find_value(label, value);
  }
  bool close(std::string_view label, std::uint32_t rid);
  void drop_window(std::string_view label);

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
    Room::Hold room;
  };
  std::uint32_t add_entry(std::string_view label, std::uint64_t page, std::type_index type, std::shared_ptr<void> value,
                          Room::Hold room);
  std::shared_ptr<void> find_entry(std::string_view label, std::uint32_t rid, std::type_index type) const;
  std::optional<std::uint32_t> find_value(std::string_view label, const void* value) const;

  const std::function<std::uint64_t(std::string_view)> current_page_;
  const std::shared_ptr<Room> held_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint32_t, Entry>, std::less<>> tables_;
  std::uint32_t next_ = 1;
};

// The application's table, made (and tied to page resets) on first use on the main thread.
ResourceTable& resources(App& app);

// The value behind a rid argument, or a Failure naming the kind that was expected.
template <class T>
std::shared_ptr<T> resource_arg(App& app, const ModuleInvoke& call, const Args& args, std::string_view kind,
                                std::string_view key = "rid") {
  const std::uint32_t rid = rid_arg(args, key);
  auto value = resources(app).get<T>(call.window_label, rid);
  if (!value) fail("unknown resource: " + std::to_string(rid) + " is no " + std::string(kind) + " of this window");
  return value;
}

}  // namespace quenzar::fw::modules
