// The resources module ("close") and the per-window resource tables behind every rid.
#include "platform/webview/modules/resources.hpp"

#include "platform/webview/state.hpp"

namespace quenzar::fw::modules {

namespace {

// Keeps the values that pages refer to by number, in one map per window label, and answers a
// page's request to close one. A caller takes room with reserve before making the value, then adds
// it with the page generation its call came from, and add_entry refuses it when the window has
// moved on to another page. One mutex covers the maps and the counter. resources() makes the
// application's table on first use and ties it to page resets, which drop a window's entries
// together.
constexpr RoomWords kHeldWords{"may hold by id", "the pages may hold by id in all", "held now"};

}  // namespace

ResourceTable::ResourceTable(std::function<std::uint64_t(std::string_view)> current_page, RoomLimits held)
    : current_page_(std::move(current_page)), held_(std::make_shared<Room>(held, kHeldWords)) {}

// take answers either a hold or the refusal text. A refusal becomes a Failure that also tells the
// page how to free room.
Room::Hold ResourceTable::reserve(const std::string& label, std::size_t bytes, std::string_view what) {
  auto taken = held_->take(label, bytes, what);
  if (auto* refusal = std::get_if<std::string>(&taken))
    fail(*refusal + "; the page may close what it no longer needs (resources|close)");
  return std::get<Room::Hold>(std::move(taken));
}

std::uint32_t ResourceTable::add_entry(std::string_view label, std::uint64_t page, std::type_index type,
                                       std::shared_ptr<void> value, Room::Hold room) {
  std::unique_lock lock(mutex_);
  // Checked under the lock: a page replaced after this sees its table dropped with the value in it.
  if (current_page_(label) != page) {
    lock.unlock();
    value.reset();  // freed here, not under the lock: a destructor may take locks of its own
    fail("the page that asked for it has been replaced; it is not kept");
  }
  // The map's transparent comparison finds a string_view without building a string; one is built
  // just for a window's first entry.
  auto table = tables_.find(label);
  if (table == tables_.end()) table = tables_.emplace(std::string(label), std::map<std::uint32_t, Entry>{}).first;
  // Zero is never a number: pages test it as "none".
  if (next_ == 0) ++next_;
  // The counter is shared by all windows and runs on after a close, so a freed number is not
  // handed out again at once.
  const std::uint32_t rid = next_++;
  table->second.emplace(rid, Entry{type, std::move(value), std::move(room)});
  return rid;
}

std::shared_ptr<void> ResourceTable::find_entry(std::string_view label, std::uint32_t rid, std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return nullptr;
  const auto it = table->second.find(rid);
  // A number of another kind looks just like an absent one. The exact type match is what makes the
  // static cast in get valid.
  return it == table->second.end() || it->second.type != type ? nullptr : it->second.value;
}

// Walks the window's entries in rising number order and compares addresses, not contents.
std::optional<std::uint32_t> ResourceTable::find_value(std::string_view label, const void* value) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return std::nullopt;
  for (const auto& [rid, entry] : table->second)
    if (entry.value.get() == value) return rid;
  return std::nullopt;
}

bool ResourceTable::close(std::string_view label, std::uint32_t rid) {
  std::optional<Entry> released;  // released after the lock: a destructor may take locks of its own
  // Must stay below `released`: locals die in reverse order, so the mutex is free before the entry
  // goes.
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return false;
  const auto it = table->second.find(rid);
  if (it == table->second.end()) return false;
  released.emplace(std::move(it->second));
  table->second.erase(it);
  return true;
}

void ResourceTable::drop_window(std::string_view label) {
  std::map<std::uint32_t, Entry> released;
  {
    std::lock_guard lock(mutex_);
    const auto table = tables_.find(label);
    if (table == tables_.end()) return;
    // Moved out whole, so the values die at the end of the function, after the inner scope has let
    // go of the mutex.
    released = std::move(table->second);
    tables_.erase(table);
  }
}

ResourceTable& resources(App& app) {
  if (auto table = app.state().try_get<ResourceTable>()) return *table;
  auto table = std::make_shared<ResourceTable>([&app](std::string_view label) { return app.page_generation(label); },
                                               app.settings().held_limits);
  app.state().manage(table);
  // The handler shares ownership, so the table it drops from cannot vanish before it.
  app.on_page_reset([table](const std::string& label) { table->drop_window(label); });
  return *table;
}

namespace {

void close_resource(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const std::uint32_t rid = rid_arg(args);
  if (!resources(app).close(call.window_label, rid)) fail("unknown resource: " + std::to_string(rid));
  reply.resolve(nullptr);
}

constexpr Command kCommands[] = {{"close", close_resource}};

}  // namespace

extern const Module kResourcesModule{"resources", kCommands};

}  // namespace quenzar::fw::modules
