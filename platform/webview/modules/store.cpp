// The store module: key-value stores, each a JSON object in a file of the "stores" folder of the
// application data folder (never beside the program's own files there), held by rid. Store names are one plain file
// name (the framework refuses "/" and ".." before the handler runs). Changes are saved by themselves shortly after they
// are made (autoSave: true, the default 100 ms, a number of milliseconds, or false), or by "save".
// A store's work runs on the blocking pool, one call after the other in the order they came, so
// that a large store's values are copied and written out away from the main thread; its autosave
// waits on the same strand. A set or save that would make the file larger than a store can be read
// back with is refused, and the store and its file keep what they had. When the program ends, a
// change not yet saved is written before the process may end. A store a window holds counts as
// what its file may reach (16 MiB) in the room the window's page may hold by id.
//   load {path, options?: {defaults?: {}, autoSave?}} -> rid (the stored values over the defaults)
//   get_store {path} -> rid of a store already loaded, else null
//   set {rid, key, value}   get {rid, key} -> [value, present]   has -> bool   delete -> bool
//   clear, reset (back to the defaults), keys, values, entries -> [[key, value]], length
//   reload (from the file), save (now) -> null
#include "platform/webview/modules/resources.hpp"
#include "platform/webview/modules/store_file.hpp"

#include "platform/base/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace quenzar::fw::modules {

namespace {

constexpr const char* kLog = "quenzar_fw";

using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

struct Store {
  explicit Store(App& app)
      : data(app.data_folder()), work(boost::asio::make_strand(app.runtime().blocking_executor())), autosave(work) {}
  int data_fd() const { return data ? data->fd : -1; }
  const std::shared_ptr<const base::Fd> data;  // the data folder, as checked at start
  ScopedPath file;
  json defaults = json::object();
  std::optional<std::chrono::milliseconds> auto_save;
  Strand work;                         // the store's calls, in order
  boost::asio::steady_timer autosave;  // waits on `work`; used there only
  std::mutex mutex;                    // guards the members below (main thread and the blocking pool)
  json values = json::object();
  bool save_pending = false;
};

// Stores by file, so that every window loading the same name shares one.
struct Stores {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Store>> open;
};

// Writes the change of `store` that no save has written yet, if there is one.
void save_if_pending(Store& store) {
  json copy;
  {
    std::lock_guard lock(store.mutex);
    if (!store.save_pending) return;
    store.save_pending = false;
    copy = store.values;
  }
  write_store_file(store.data_fd(), store.file, copy);
}

// At the exit: every store's change not yet written is written now, in the store's turn after the
// calls already queued; with `wait_until`, the exit waits for all of them until then.
void write_before_exit(Stores& all, std::optional<std::chrono::steady_clock::time_point> wait_until) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    std::set<std::string> files;
  };
  auto waiting = std::make_shared<Waiting>();
  std::vector<std::shared_ptr<Store>> live;
  {
    std::lock_guard lock(all.mutex);
    for (const auto& [file, weak] : all.open)
      if (auto store = weak.lock()) live.push_back(std::move(store));
  }
  for (const auto& store : live) {
    {
      std::lock_guard lock(waiting->mutex);
      waiting->files.insert(store->file.full());
    }
    boost::asio::post(store->work, [store, waiting] {
      store->autosave.cancel();
      try {
        save_if_pending(*store);
      } catch (const std::exception& e) {
        log::error(kLog, "store: {} was not written before the exit: {}", store->file.full(), e.what());
      }
      std::lock_guard lock(waiting->mutex);
      waiting->files.erase(store->file.full());
      waiting->done.notify_all();
    });
  }
  if (!wait_until) return;
  std::unique_lock lock(waiting->mutex);
  if (!waiting->done.wait_until(lock, *wait_until, [&] { return waiting->files.empty(); })) {
    std::string names;
    for (const auto& file : waiting->files) names += (names.empty() ? "" : ", ") + file;
    log::error(kLog, "store: not written within {} s of the exit, changes may be lost: {}",
               App::kExitWriteLimit.count(), names);
  }
}

std::shared_ptr<Stores> stores(App& app) {
  if (auto s = app.state().try_get<Stores>()) return s;
  auto made = std::make_shared<Stores>();
  app.state().manage(made);
  app.on_exit_write([weak = std::weak_ptr<Stores>(made)](std::optional<std::chrono::steady_clock::time_point> until) {
    if (auto all = weak.lock()) write_before_exit(*all, until);
  });
  return made;
}

const ScopedPath& store_name(const ModuleInvoke& call, const Args& args) { return file_arg(call, args, "path").path; }

std::shared_ptr<Store> store_arg(App& app, const ModuleInvoke& call, const Args& args) {
  return resource_arg<Store>(app, call, args, "store");
}

// A store counts as what its file may reach: any window's set may make it that large.
Room::Hold store_room(App& app, const std::string& label) {
  return resources(app).reserve(label, kMaxStoreBytes, "the store");
}

// The number under which the page holds `store`, added (with room taken for it) when it has none.
std::uint32_t rid_in(App& app, const std::string& label, std::uint64_t page, const std::shared_ptr<Store>& store,
                     Room::Hold room = {}) {
  if (auto rid = resources(app).rid_of(label, store.get())) return *rid;
  if (!room) room = store_room(app, label);
  return resources(app).add(label, page, store, std::move(room));
}

void save_now(const std::shared_ptr<Store>& store) {
  json copy;
  {
    std::lock_guard lock(store->mutex);
    store->save_pending = false;
    copy = store->values;
  }
  write_store_file(store->data_fd(), store->file, copy);
}

// Autosave: one write after the first change of a burst, in the store's turn. Runs on its strand.
void changed(const std::shared_ptr<Store>& store) {
  if (!store->auto_save) return;
  {
    std::lock_guard lock(store->mutex);
    if (store->save_pending) return;
    store->save_pending = true;
  }
  store->autosave.expires_after(*store->auto_save);
  store->autosave.async_wait([store](const boost::system::error_code& cancelled) {
    if (cancelled) return;  // by the exit, which writes the change itself
    try {
      save_if_pending(*store);
    } catch (const std::exception& e) {
      log::warn(kLog, "store: autosave of {} failed: {}", store->file.full(), e.what());
    }
  });
}

void load(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const ScopedPath file = store_name(call, args);
  std::shared_ptr<Stores> all = stores(app);
  {
    std::lock_guard lock(all->mutex);
    if (auto open = all->open[file.full()].lock())
      return reply.resolve(rid_in(app, call.window_label, call.page, open));
  }
  auto store = std::make_shared<Store>(app);
  store->file = file;
  store->auto_save = std::chrono::milliseconds(100);
  if (auto options = args.optional_object("options")) {
    if (const json* defaults = options->optional_value("defaults")) {
      if (!defaults->is_object()) options->refuse("defaults", "must be an object");
      store->defaults = *defaults;
    }
    if (const json* save = options->optional_value("autoSave")) {
      if (save->is_boolean())
        store->auto_save = save->get<bool>() ? store->auto_save : std::nullopt;
      else
        store->auto_save = std::chrono::milliseconds(options->integer("autoSave", 0, 3600000));
    }
  }
  // Room first: a store the page has no room for is not read.
  Room::Hold room = store_room(app, call.window_label);
  answer_from_pool(app, reply, [&app, all, store, room, label = call.window_label, page = call.page] {
    json values = store->defaults;
    if (auto stored = read_store_file(store->data_fd(), store->file))
      for (auto& [key, value] : stored->items()) values[key] = value;
    store->values = std::move(values);
    std::lock_guard lock(all->mutex);
    // Another window may have loaded the same store meanwhile: both share the first.
    auto& slot = all->open[store->file.full()];
    auto shared = slot.lock();
    if (!shared) slot = shared = store;
    return json(rid_in(app, label, page, shared, room));
  });
}

void get_store(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const ScopedPath file = store_name(call, args);
  auto all = stores(app);
  std::lock_guard lock(all->mutex);
  const auto it = all->open.find(file.full());
  auto open = it == all->open.end() ? nullptr : it->second.lock();
  reply.resolve(open ? json(rid_in(app, call.window_label, call.page, open)) : json(nullptr));
}

// Runs `f(args, values, defaults)` in the store's turn, under its lock; a change is saved later.
template <class F>
void with_values(App& app, ModuleInvoke call, Reply& reply, bool changes, F f) {
  auto store = store_arg(app, call, Args(call));
  answer_on(store->work, reply, [call = std::move(call), store, changes, f] {
    const Args args(call);
    json answer;
    {
      std::lock_guard lock(store->mutex);
      answer = f(args, store->values, store->defaults);
    }
    if (changes) changed(store);
    return answer;
  });
}

void set(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, true, [](const Args& a, json& v, const json&) {
    const std::string key = a.text("key");
    const json* value = a.optional_value("value");
    const auto it = v.find(key);
    std::optional<json> before;
    if (it != v.end()) before = std::move(*it);
    v[key] = value ? *value : json(nullptr);
    const std::size_t size = store_text(v).size();
    if (size <= kMaxStoreBytes) return json(nullptr);
    if (before)
      v[key] = std::move(*before);
    else
      v.erase(key);
    fail("cannot set " + key + ": " + too_large_to_read_back(size) + "; the store keeps what it held");
  });
}
void get(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false, [](const Args& a, json& v, const json&) {
    const auto it = v.find(a.text("key"));
    return it == v.end() ? json::array({nullptr, false}) : json::array({*it, true});
  });
}
void has(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false,
              [](const Args& a, json& v, const json&) { return json(v.contains(a.text("key"))); });
}
void erase(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, true,
              [](const Args& a, json& v, const json&) { return json(v.erase(a.text("key")) > 0); });
}
void clear(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, true, [](const Args&, json& v, const json&) {
    v = json::object();
    return json(nullptr);
  });
}
void reset(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, true, [](const Args&, json& v, const json& defaults) {
    v = defaults;
    return json(nullptr);
  });
}
void keys(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false, [](const Args&, json& v, const json&) {
    json out = json::array();
    for (const auto& [key, value] : v.items()) out.push_back(key);
    return out;
  });
}
void values(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false, [](const Args&, json& v, const json&) {
    json out = json::array();
    for (const auto& [key, value] : v.items()) out.push_back(value);
    return out;
  });
}
void entries(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false, [](const Args&, json& v, const json&) {
    json out = json::array();
    for (const auto& [key, value] : v.items()) out.push_back(json::array({key, value}));
    return out;
  });
}
void length(App& app, ModuleInvoke call, Reply reply) {
  with_values(app, std::move(call), reply, false, [](const Args&, json& v, const json&) { return json(v.size()); });
}

void reload(App& app, ModuleInvoke call, Reply reply) {
  auto store = store_arg(app, call, Args(call));
  answer_on(store->work, reply, [store] {
    json values = store->defaults;
    if (auto stored = read_store_file(store->data_fd(), store->file))
      for (auto& [key, value] : stored->items()) values[key] = value;
    std::lock_guard lock(store->mutex);
    store->values = std::move(values);
    return json(nullptr);
  });
}

void save(App& app, ModuleInvoke call, Reply reply) {
  auto store = store_arg(app, call, Args(call));
  answer_on(store->work, reply, [store] {
    save_now(store);
    return json(nullptr);
  });
}

constexpr Command kCommands[] = {
    {"clear", clear}, {"delete", erase}, {"entries", entries}, {"get", get},       {"get_store", get_store},
    {"has", has},     {"keys", keys},    {"length", length},   {"load", load},     {"reload", reload},
    {"reset", reset}, {"save", save},    {"set", set},         {"values", values},
};

}  // namespace

extern const Module kStoreModule{"store", kCommands};

}  // namespace quenzar::fw::modules
