// The resources module ("close") and the per-window resource tables behind every rid.
#include "platform/webview/modules/resources.hpp"

#include "platform/webview/state.hpp"

namespace quenzar::fw::modules {

std::uint32_t ResourceTable::add_entry(std::string_view label, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  auto table = tables_.find(label);
  if (table == tables_.end()) table = tables_.emplace(std::string(label), std::map<std::uint32_t, Entry>{}).first;
  // Zero is never a number: pages test it as "none".
  if (next_ == 0) ++next_;
  const std::uint32_t rid = next_++;
  table->second.emplace(rid, Entry{type, std::move(value)});
  return rid;
}

std::shared_ptr<void> ResourceTable::find_entry(std::string_view label, std::uint32_t rid, std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return nullptr;
  const auto it = table->second.find(rid);
  return it == table->second.end() || it->second.type != type ? nullptr : it->second.value;
}

std::optional<std::uint32_t> ResourceTable::find_value(std::string_view label, const void* value) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return std::nullopt;
  for (const auto& [rid, entry] : table->second)
    if (entry.value.get() == value) return rid;
  return std::nullopt;
}

bool ResourceTable::close(std::string_view label, std::uint32_t rid) {
  std::shared_ptr<void> released;  // released after the lock: a destructor may take locks of its own
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table == tables_.end()) return false;
  const auto it = table->second.find(rid);
  if (it == table->second.end()) return false;
  released = std::move(it->second.value);
  table->second.erase(it);
  return true;
}

void ResourceTable::drop_window(std::string_view label) {
  std::map<std::uint32_t, Entry> released;
  {
    std::lock_guard lock(mutex_);
    const auto table = tables_.find(label);
    if (table == tables_.end()) return;
    released = std::move(table->second);
    tables_.erase(table);
  }
}

ResourceTable& resources(App& app) {
  if (auto table = app.state().try_get<ResourceTable>()) return *table;
  auto table = std::make_shared<ResourceTable>();
  app.state().manage(table);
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
