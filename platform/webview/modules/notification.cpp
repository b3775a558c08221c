// The notification module, through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). Every bus call is asynchronous and bounded.
//   notify / show {options: {title, body?, icon? (an icon-theme name), id?, group?, sound?,
//                  silent?, actionTypeId?}} -> null; a notification shown again under the same id
//                  replaces the one on screen. Scheduling for later has no counterpart here.
//   batch {notifications: [options]} -> null
//   get_active -> [{id, title, body, group?}] (until the server reports it closed)
//   remove_active {notifications: [id | {id}]} -> null (closes them)
//   get_pending -> [] and cancel {notifications} -> null: nothing is ever scheduled
//   register_action_types {types: [{id, actions: [{id, title}]}]} -> null
//   register_listener {event: "actionPerformed"} -> id: the calling window then receives
//                  "notification:action-performed" {id, actionId, actionTypeId}
//   is_permission_granted -> whether a notification server answers; permission_state,
//   check_permissions, request_permission -> "granted" or "denied" likewise (no prompt exists)
//   list_channels, create_channel, delete_channel: an Android notion without a counterpart here
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/session_bus.hpp"

#include "platform/base/result.hpp"
#include "platform/webview/state.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>

namespace quenzar::fw::modules {

namespace {

// Turns page commands into asynchronous calls to the notification server and records in one shared
// state object what is on screen. A show request is checked by request_arg, then subscribed sets
// up the signals, with_markup_knowledge learns how the server reads bodies, and send makes the
// Notify call and stores the answered id. Later signals reach on_signal, which drops closed
// entries or passes a chosen action to the listening windows. Pending callbacks hold the state by
// shared_ptr, so it outlives them. register_notification_state must run first, because it sets the
// app pointer that send and on_signal use.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionEvent = "notification:action-performed";

// What is remembered of a sent notification, so that get_active can list it and an action event
// can name it without asking the server again.
struct Shown {
  // 64 bits hold both kinds of id: the signed 32-bit one a page may choose, and the server's
  // unsigned 32-bit one that send uses when the page gave none.
  std::int64_t id;  // the page's id
  std::string title, body;
  std::optional<std::string> group, action_type;
};

struct Notifications {
  App* app = nullptr;
  GDBusConnection* bus = nullptr;  // once subscribed
  guint closed_signal = 0, action_signal = 0;
  // Empty until GetCapabilities has been answered. send dereferences it, so it has to go through
  // with_markup_knowledge first.
  std::optional<bool> body_markup;
  std::map<std::uint32_t, Shown> shown;  // by the server's id
  // Type id to its (action id, title) pairs, in the page's order. Entries are replaced but never
  // removed, so a type that passed request_arg is still there when send looks it up later.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types;
  // Only grows, so a listener id is not given out again after its window's entry was erased.
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::string> listeners;  // id -> window label
  // The subscriptions carry a raw pointer to this object, so they have to end with it. Without a
  // bus nothing was subscribed and there is nothing to release.
  ~Notifications() {
    if (!bus) return;
    g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    g_dbus_connection_signal_unsubscribe(bus, action_signal);
    g_object_unref(bus);
  }
};

std::shared_ptr<Notifications> state(App& app) { return module_state<Notifications>(app, "notification"); }

// The checked options of one notification, copied out of the JSON because sending goes on after
// the handler has returned.
struct Request {
  std::string title, body;
  std::optional<std::string> icon, group, sound, action_type;
  std::optional<std::int64_t> id;
  bool silent = false;
};

// Reads and checks one options object against the state. It runs before any bus call, so a refused
// option leaves the screen untouched.
Request request_arg(const Args& o, const Notifications& n) {
  if (o.has("schedule")) unsupported("scheduling a notification for later");
  Request r;
  r.title = o.text("title");
  r.body = o.optional_text("body").value_or("");
  r.icon = o.optional_text("icon");
  if (r.icon && r.icon->find('/') != std::string::npos)
    o.refuse("icon", "must be an icon-theme name; files are not handed to the notification server");
  r.group = o.optional_text("group");
  r.sound = o.optional_text("sound");
  r.silent = o.optional_flag("silent").value_or(false);
  r.id = o.optional_integer("id", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  r.action_type = o.optional_text("actionTypeId");
  // register_action_types must have come first; send relies on this check when it calls at() with
  // the type id.
  if (r.action_type && !n.action_types.count(*r.action_type))
    o.refuse("actionTypeId", "names no registered action type");
  return r;
}

// Signals count only from the service's owner (the bus matches the sender) and for ids we sent.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer data) {
  auto* n = static_cast<Notifications*>(data);
  // The type is checked before unpacking, because g_variant_get requires a value that matches its
  // format string.
  if (g_str_equal(name, "NotificationClosed") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Erasing an id that is not in the map does nothing, so a close that remove_active has already
    // recorded does no harm here.
    n->shown.erase(id);
  } else if (g_str_equal(name, "ActionInvoked") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the text from parameters instead of copying it, so action needs no g_free and
    // is valid only during this call.
    g_variant_get(parameters, "(u&s)", &id, &action);
    const auto it = n->shown.find(id);
    if (it == n->shown.end()) return;
    // The page gets its own id back, not the server's: a notification shown with id 3 that the
    // server numbered 12 is reported as 3.
    const json payload{{"id", it->second.id},
                       {"actionId", action},
                       {"actionTypeId", it->second.action_type ? json(*it->second.action_type) : json(nullptr)}};
    // One event goes out per listener, so a window that registered twice receives the action
    // twice.
    for (const auto& [listener, label] : n->listeners) n->app->emit_to(label, kActionEvent, payload);
  }
}

// Subscribes to both signals once; later calls return at the first line. The state is passed as a
// raw pointer, which the destructor's unsubscribing makes possible.
void subscribe(Notifications& n, GDBusConnection* bus) {
  if (n.bus) return;
  n.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Each subscription id is written through its slot pointer into the state, where the destructor
  // finds it.
  for (auto [member, slot] :
       {std::pair{"NotificationClosed", &n.closed_signal}, std::pair{"ActionInvoked", &n.action_signal}})
    *slot = g_dbus_connection_signal_subscribe(bus, kService, kService, member, kPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &n, nullptr);
}

// One call to the server: `done(answer, error)` on the main thread, answer null on failure.
void call_server(const char* method, GVariant* parameters, const GVariantType* answer_type,
                 std::function<void(GVariant*, const std::string&)> done) {
  // A new GVariant is floating. Taking a real reference keeps it valid until the bus arrives, and
  // each path below must give that reference back exactly once.
  GVariant* owned = parameters ? g_variant_ref_sink(parameters) : nullptr;
  with_session_bus(
      [method, owned, answer_type, done = std::move(done)](GDBusConnection* bus, const std::string& error) mutable {
        if (!bus) {
          if (owned) g_variant_unref(owned);
          return done(nullptr, error);
        }
        using Done = std::function<void(GVariant*, const std::string&)>;
        // With NO_AUTO_START the bus does not launch a server for the call, so a desktop without
        // one answers with an error that is turned into a plain message below.
        g_dbus_connection_call(
            bus, kService, kPath, kService, method, owned, answer_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kBusCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              // Takes back the heap copy of done made for this call, so it is freed on every way
              // out of the callback.
              std::unique_ptr<Done> done(static_cast<Done*>(data));
              GError* error = nullptr;
              GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              std::string why;
              if (error) {
                gchar* remote = g_dbus_error_get_remote_error(error);
                // Both errors mean that nobody owns the service name, which is told apart from a
                // server that answered with a failure.
                if (remote && (g_str_equal(remote, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                               g_str_equal(remote, "org.freedesktop.DBus.Error.NameHasNoOwner")))
                  why = "no notification server runs on this desktop";
                else
                  why = std::string("the notification server failed: ") + error->message;
                g_free(remote);
                g_error_free(error);
              }
              (*done)(answer, why);
              if (answer) g_variant_unref(answer);
            },
            new Done(std::move(done)));
        // The call holds its own reference to the parameters by now, so ours can go before the
        // answer arrives.
        if (owned) g_variant_unref(owned);
      });
}

// Asks once whether the server reads markup in bodies, so that text is shown as written.
void with_markup_knowledge(std::shared_ptr<Notifications> n, std::function<void(const std::string&)> then) {
  // A known answer is reused, and then runs at once instead of after a round trip. A failed query
  // leaves body_markup empty, so the next notification asks again.
  if (n->body_markup) return then("");
  call_server("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
              [n, then = std::move(then)](GVariant* answer, const std::string& error) {
                if (!answer) return then(error);
                GVariantIter* caps = nullptr;
                const gchar* cap = nullptr;
                bool markup = false;
                g_variant_get(answer, "(as)", &caps);
                while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_str_equal(cap, "body-markup");
                g_variant_iter_free(caps);
                n->body_markup = markup;
                then("");
              });
}

// Copies GLib's escaped text into a std::string and frees the original. For example, "a < b"
// becomes "a &lt; b".
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = e;
  g_free(e);
  return out;
}

// Shows one notification and calls done with an empty text on success or the reason on failure.
// Callers subscribe beforehand, so that closes and actions are heard.
void send(std::shared_ptr<Notifications> n, Request r, std::function<void(const std::string&)> done) {
  with_markup_knowledge(n, [n, r = std::move(r), done = std::move(done)](const std::string& error) {
    if (!error.empty()) return done(error);
    // 0 asks the server for a new notification. If the page's id is on screen, the server's id for
    // it is sent instead: page id 3 stored under server id 12 gives replaces 12.
    std::uint32_t replaces = 0;
    if (r.id)
      for (const auto& [server_id, shown] : n->shown)
        if (shown.id == *r.id) replaces = server_id;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The protocol wants a flat list in which each action id is followed by its title: two actions
    // make four strings.
    if (r.action_type)
      for (const auto& [id, title] : n->action_types.at(*r.action_type)) {
        g_variant_builder_add(&actions, "s", id.c_str());
        g_variant_builder_add(&actions, "s", title.c_str());
      }
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n->app->settings().identifier.c_str()));
    if (r.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    // silent wins over sound: with both given, only suppress-sound is sent.
    if (r.sound && !r.silent)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(r.sound->c_str()));
    if (r.group) g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(r.group->c_str()));
    // A server that reads markup gets escaped text, so "<b>" shows as typed. One that does not
    // would show the escapes themselves, so it gets the body unchanged.
    const std::string body = *n->body_markup ? escaped(r.body) : r.body;
    // g_variant_new consumes both builders, so they need no clearing. The final -1 leaves the
    // display time to the server.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", n->app->settings().product_name.c_str(), replaces, r.icon.value_or("").c_str(),
                      r.title.c_str(), body.c_str(), &actions, &hints, -1);
    call_server("Notify", parameters, G_VARIANT_TYPE("(u)"), [n, r, done](GVariant* answer, const std::string& error) {
      if (!answer) return done(error);
      guint32 server_id = 0;
      g_variant_get(answer, "(u)", &server_id);
      // emplace does not overwrite an existing key, so the old entry has to go first when the
      // server answers with the id that was replaced.
      n->shown.erase(server_id);
      // Without an id from the page the server's id takes its place, so the notification can still
      // be listed and removed.
      n->shown.emplace(server_id, Shown{r.id.value_or(server_id), r.title, r.body, r.group, r.action_type});
      done("");
    });
  });
}

// Runs then even when there is no bus; a send that follows meets the same failure in call_server
// and reports it there.
void subscribed(std::shared_ptr<Notifications> n, std::function<void()> then) {
  with_session_bus([n, then = std::move(then)](GDBusConnection* bus, const std::string&) {
    if (bus) subscribe(*n, bus);
    then();
  });
}

void notify(App& app, ModuleInvoke call, Reply reply) {
  auto n = state(app);
  Request r = request_arg(Args(call).object("options"), *n);
  subscribed(n, [n, r = std::move(r), reply]() mutable {
    send(n, std::move(r), [reply](const std::string& error) {
      if (error.empty())
        reply.resolve(nullptr);
      else
        reply.reject(json(error));
    });
  });
}

// Sends the requests one after another, each after the previous answer. A later request with the
// same id therefore finds the earlier one in shown and replaces it.
void send_all(std::shared_ptr<Notifications> n, std::vector<Request> requests, std::size_t next, Reply reply) {
  if (next == requests.size()) return reply.resolve(nullptr);
  Request r = requests[next];
  send(n, std::move(r), [n, requests = std::move(requests), next, reply](const std::string& error) mutable {
    // The first failure ends the batch: notifications already shown stay, and the rest are not
    // sent.
    if (!error.empty()) return reply.reject(json(error));
    send_all(n, std::move(requests), next + 1, reply);
  });
}

void batch(App& app, ModuleInvoke call, Reply reply) {
  auto n = state(app);
  const Args args(call);
  const json& list = args.value("notifications");
  if (!list.is_array()) args.refuse("notifications", "must be a list of notifications");
  std::vector<Request> requests;
  for (const json& item : list) {
    if (!item.is_object()) args.refuse("notifications", "must be a list of notifications");
    // All items are checked before the first is sent, so one bad entry keeps the whole batch off
    // the screen.
    requests.push_back(request_arg(Args(call.command, item, "notifications[]."), *n));
  }
  subscribed(n, [n, requests = std::move(requests), reply]() mutable { send_all(n, std::move(requests), 0, reply); });
}

void get_active(App& app, ModuleInvoke, Reply reply) {
  json out = json::array();
  for (const auto& [server_id, s] : state(app)->shown) {
    json item{{"id", s.id}, {"title", s.title}, {"body", s.body}};
    if (s.group) item["group"] = *s.group;
    out.push_back(std::move(item));
  }
  reply.resolve(out);
}

// Looks up every id first and only then starts closing, so an unknown id is refused before
// anything disappears.
void remove_active(App& app, ModuleInvoke call, Reply reply) {
  auto n = state(app);
  const Args args(call);
  const json& list = args.value("notifications");
  if (!list.is_array()) args.refuse("notifications", "must be a list of ids");
  std::vector<std::uint32_t> closing;
  for (const json& item : list) {
    // Accepts both forms: 5 and {"id": 5} name the same notification.
    const json& id = item.is_object() && item.contains("id") ? item["id"] : item;
    if (!id.is_number_integer()) args.refuse("notifications", "must be a list of ids");
    bool found = false;
    for (const auto& [server_id, s] : n->shown)
      if (s.id == id.get<std::int64_t>()) closing.push_back(server_id), found = true;
    if (!found) fail("no notification " + id.dump() + " is on screen");
  }
  // Shared by all the callbacks, which answer separately; the one that brings it to 0 resolves the
  // reply.
  auto remaining = std::make_shared<std::size_t>(closing.size());
  // With an empty list no callback would ever run, so the reply has to be given here.
  if (closing.empty()) return reply.resolve(nullptr);
  for (std::uint32_t server_id : closing)
    call_server("CloseNotification", g_variant_new("(u)", server_id), nullptr,
                [n, server_id, remaining, reply](GVariant* answer, const std::string& error) {
                  if (!answer) return reply.reject(json(error));
                  n->shown.erase(server_id);
                  if (--*remaining == 0) reply.resolve(nullptr);
                });
}

void get_pending(App&, ModuleInvoke, Reply reply) { reply.resolve(json::array()); }

void cancel(App&, ModuleInvoke call, Reply reply) {
  const Args args(call);
  // The argument's shape is still checked, so a malformed call is refused although there is
  // nothing to cancel.
  if (!args.value("notifications").is_array()) args.refuse("notifications", "must be a list of ids");
  reply.resolve(nullptr);  // nothing is ever pending: there is nothing to take back
}

void register_action_types(App& app, ModuleInvoke call, Reply reply) {
  auto n = state(app);
  const Args args(call);
  const json& types = args.value("types");
  if (!types.is_array()) args.refuse("types", "must be a list of {id, actions}");
  for (const json& t : types) {
    const Args type(call.command, t, "types[].");
    if (!t.is_object()) args.refuse("types", "must be a list of {id, actions}");
    std::vector<std::pair<std::string, std::string>> actions;
    const json& list = type.value("actions");
    if (!list.is_array()) type.refuse("actions", "must be a list of {id, title}");
    for (const json& a : list) {
      const Args action(call.command, a, "types[].actions[].");
      if (!a.is_object()) type.refuse("actions", "must be a list of {id, title}");
      actions.emplace_back(action.text("id"), action.text("title"));
    }
    // Registering an id again replaces its actions. Types are stored one by one, so those before a
    // refused entry stay registered.
    n->action_types[type.text("id")] = std::move(actions);
  }
  reply.resolve(nullptr);
}

void register_listener(App& app, ModuleInvoke call, Reply reply) {
  auto n = state(app);
  const std::string event = Args(call).text("event");
  if (event != "actionPerformed") unsupported(fmt::format("the notification event \"{}\"", event));
  const auto id = n->next_listener++;
  // The listener is stored under the window's label, which is both where on_signal sends events
  // and what a page reset matches to remove it.
  n->listeners.emplace(id, call.window_label);
  subscribed(n, [reply, id] { reply.resolve(id); });
}

// Without a permission system, a notification may appear whenever a server is there to show it.
void server_present(std::function<void(bool)> then) {
  // Only whether an answer came matters; its contents are not read. A missing bus counts as no
  // server too.
  call_server("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
              [then = std::move(then)](GVariant* answer, const std::string&) { then(answer != nullptr); });
}

void is_permission_granted(App&, ModuleInvoke, Reply reply) {
  server_present([reply](bool present) { reply.resolve(present); });
}

void permission_state(App&, ModuleInvoke, Reply reply) {
  server_present([reply](bool present) { reply.resolve(present ? "granted" : "denied"); });
}

void channels(App&, ModuleInvoke, Reply) { unsupported("a notification channel (an Android notion)"); }

constexpr Command kCommands[] = {
    {"batch", batch},
    {"cancel", cancel},
    {"check_permissions", permission_state},
    {"create_channel", channels},
    {"delete_channel", channels},
    {"get_active", get_active},
    {"get_pending", get_pending},
    {"is_permission_granted", is_permission_granted},
    {"list_channels", channels},
    {"notify", notify},
    {"permission_state", permission_state},
    {"register_action_types", register_action_types},
    {"register_listener", register_listener},
    {"remove_active", remove_active},
    {"request_permission", permission_state},
    {"show", notify},
};

}  // namespace

extern const Module kNotificationModule{"notification", kCommands};

Status register_notification_state(App& app) {
  auto n = std::make_shared<Notifications>();
  n->app = &app;
  // A second registration stops here, before another page-reset hook is added.
  if (!app.state().manage(n)) return Error("the notification module is already registered");
  app.reserve_events({kActionEvent});
  // A window's page that goes away stops listening.
  app.on_page_reset([weak = std::weak_ptr<Notifications>(n)](const std::string& label) {
    // The weak pointer keeps this hook from holding the state alive; once the state is gone, a
    // reset does nothing.
    if (auto n = weak.lock()) std::erase_if(n->listeners, [&](const auto& l) { return l.second == label; });
  });
  return Ok{};
}

}  // namespace quenzar::fw::modules
