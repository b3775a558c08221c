// One portal connection's steps: connect, find the owner, register, create the session, bind, then
// listen for activations; each reply, signal and time limit reported as one portal event.
#include "apps/desktop/shortcuts/portal_link.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quenzar::shortcuts {

namespace {

constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::portal";
constexpr const char* kBusName = "org.freedesktop.DBus";

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

GVariant* options(std::initializer_list<std::pair<const char*, std::string>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&b);
}

// Closes a connection without waiting for the close to be over.
void let_go(GDBusConnection* connection) {
  if (!g_dbus_connection_is_closed(connection)) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

// An asynchronous step in flight: it keeps its link alive until its callback has run, so a link
// dropped meanwhile is still there to be told, and says nothing.
struct PortalLink::Pending {
  std::shared_ptr<PortalLink> link;
  PortalEvent event;
};

PortalLink::PortalLink(BindRequest request, Report report)
    : request_(std::move(request)),
      report_(std::move(report)),
      ctx_(g_main_context_ref_thread_default()),
      cancel_(g_cancellable_new()) {}

PortalLink::~PortalLink() {
  drop();
  g_object_unref(cancel_);
  g_main_context_unref(ctx_);
}

void PortalLink::drop() {
  state_ = State::Dropped;
  g_cancellable_cancel(cancel_);
  stop_listening();
  if (connection_) let_go(connection_.release());
}

void PortalLink::report(PortalEvent event, Result<PortalResponse> outcome) {
  if (state_ != State::Dropped) report_(*this, event, std::move(outcome));
}

// A step that ends before it started still answers from the main loop, never from inside the
// call that started it.
void PortalLink::report_soon(PortalEvent event, Result<PortalResponse> outcome) {
  struct Later {
    Pending pending;
    Result<PortalResponse> outcome;
  };
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        later->pending.link->report(later->pending.event, std::move(later->outcome));
        return G_SOURCE_REMOVE;
      },
      new Later{{shared_from_this(), event}, std::move(outcome)},
      [](gpointer data) { delete static_cast<Later*>(data); });
  g_source_attach(idle, ctx_);
  g_source_unref(idle);
}

// --- the steps ---

void PortalLink::connect() {
  auto* pending = new Pending{shared_from_this(), PortalEvent::Connected};
  if (auto started = start_session_bus(cancel_, on_connected, pending); !started) {
    delete pending;
    state_ = State::Lost;
    return report_soon(PortalEvent::Connected, started.error());
  }
  state_ = State::Connecting;
  start_timer(request_.limits.call);
}

void PortalLink::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  PortalLink& self = *pending->link;
  auto connection = finish_session_bus(result);
  if (self.state_ != State::Connecting) {  // timed out or dropped meanwhile
    if (connection) let_go(connection->release());
    return;
  }
  self.stop_timer();
  if (!connection) {
    self.state_ = State::Lost;
    return self.report(PortalEvent::Connected, connection.error());
  }
  self.connection_ = std::move(connection).value();
  self.state_ = State::Open;
  self.listen();
  self.report(PortalEvent::Connected, PortalResponse{});
}

void PortalLink::find_owner() {
  call(PortalEvent::OwnerFound, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
       g_variant_new("(s)", kPortalBusName));
}

void PortalLink::register_app() {
  call(PortalEvent::Registered, kPortalBusName, kPortalObjectPath, kRegistryInterface, "Register",
       g_variant_new("(s@a{sv})", request_.app_id.c_str(), options({})));
}

void PortalLink::create_session() {
  auto t1 = make_handle_token();
  auto t2 = make_handle_token();
  request("CreateSession", t1,
          g_variant_new("(@a{sv})", options({{"handle_token", t1}, {"session_handle_token", t2}})));
}

void PortalLink::bind_shortcuts(const std::string& handle) {
  handle_ = handle;
  auto t3 = make_handle_token();
  request("BindShortcuts", t3,
          g_variant_new("(o@a(sa{sv})s@a{sv})", handle.c_str(), shortcut_list(request_.shortcuts), "",
                        options({{"handle_token", t3}})));
}

void PortalLink::serve() {
  for (const auto& s : request_.shortcuts) bound_ids_.insert(s.id);
  if (state_ == State::Open) state_ = State::Serving;
}

void PortalLink::close(bool close_session) {
  if (!connection_) {
    state_ = State::Closing;
    return report_soon(PortalEvent::Closed, PortalResponse{});
  }
  // A failure changes nothing and is not logged: the connection is closed after it all the same.
  // The session serves until its Close has been answered.
  if (close_session && state_ == State::Serving)
    return call(PortalEvent::Closed, kPortalBusName, handle_.c_str(), kSessionInterface, "Close", nullptr);
  state_ = State::Closing;
  stop_listening();
  g_dbus_connection_close(connection_.get(), nullptr, on_connection_closed,
                          new Pending{shared_from_this(), PortalEvent::Closed});
  connection_.reset();
}

void PortalLink::on_connection_closed(GObject* connection, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  g_dbus_connection_close_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  pending->link->report(PortalEvent::Closed, PortalResponse{});
}

// --- calls and their replies ---

void PortalLink::call(PortalEvent event, const char* destination, const char* path, const char* interface,
                      const char* method, GVariant* parameters) {
  g_dbus_connection_call(connection_.get(), destination, path, interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(request_.limits.call.count()), cancel_, on_replied,
                         new Pending{shared_from_this(), event});
}

void PortalLink::on_replied(GObject* connection, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  Result<GVariant*> outcome = reply ? Result<GVariant*>(reply) : Error(take_message(error));
  VariantPtr owned(reply);
  if (pending->link->state_ != State::Dropped) pending->link->replied(pending->event, std::move(outcome));
}

// What each call's reply means for its step.
void PortalLink::replied(PortalEvent event, Result<GVariant*> reply) {
  switch (event) {
    case PortalEvent::OwnerFound: {
      const gchar* owner = "";
      if (reply && g_variant_is_of_type(*reply, G_VARIANT_TYPE("(s)"))) g_variant_get(*reply, "(&s)", &owner);
      // The bus answers in order: a name change that arrived before this answer is in it already.
      owner_ = owner;
      return report(event, PortalResponse{});
    }
    case PortalEvent::Registered:
      if (!reply)
        log::warn(kTarget, "global_shortcuts: portal app-id registration skipped: {}", reply.error().message());
      return report(event, PortalResponse{});
    case PortalEvent::Answered:
      if (!reply) return end_request(Error(fmt::format("{}: {}", step_, reply.error().message())));
      if (response_ || state_ != State::Calling) return end_request(answer());
      state_ = State::Waiting;
      return start_timer(request_.limits.response);
    case PortalEvent::Closed:
      return close(false);
    case PortalEvent::BindAsked:
    case PortalEvent::Connected:
    case PortalEvent::Stop:
      return;  // no call reports these: connecting is no call, a bind asked and the stop are the session's
  }
}

// --- one portal request: subscribed to its Response before the call, answered by the first one ---

void PortalLink::request(const char* step, const std::string& token, GVariant* parameters) {
  g_variant_ref_sink(parameters);
  VariantPtr owned(parameters);
  step_ = step;
  response_.reset();
  const char* unique = g_dbus_connection_get_unique_name(connection_.get());
  if (!unique) return report_soon(PortalEvent::Answered, Error("no unique bus name"));
  auto path = request_object_path(unique, token);
  response_subscription_ = subscribe(kPortalBusName, kRequestInterface, "Response", path.c_str(), nullptr);
  if (state_ == State::Open) state_ = State::Calling;
  call(PortalEvent::Answered, kPortalBusName, kPortalObjectPath, kGlobalShortcutsInterface, step, owned.get());
}

void PortalLink::end_request(Result<PortalResponse> outcome) {
  stop_timer();
  if (connection_ && response_subscription_)
    g_dbus_connection_signal_unsubscribe(connection_.get(), response_subscription_);
  response_subscription_ = 0;
  if (state_ == State::Calling || state_ == State::Waiting) state_ = State::Open;
  report(PortalEvent::Answered, std::move(outcome));
}

// The request's outcome once its call has returned: the first Response, else why there is none.
Result<PortalResponse> PortalLink::answer() {
  if (!response_) {
    if (state_ == State::Lost) return Error("portal closed the request");
    return Error(
        fmt::format("{}: no answer from the portal within {}s", step_, seconds_text(request_.limits.response)));
  }
  QZ_TRY(auto response, decode_response(response_.get()));
  if (response.code == 1) return Error(fmt::format("{}: cancelled by the user", step_));
  if (response.code != 0) return Error(fmt::format("{}: refused by the portal", step_));
  return response;
}

// --- signals ---

void PortalLink::listen() {
  closed_handler_ =
      g_signal_connect(connection_.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                         static_cast<PortalLink*>(self)->connection_lost();
                       }),
                       this);
  if (g_dbus_connection_is_closed(connection_.get())) state_ = State::Lost;
  subscriptions_.push_back(subscribe(kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kPortalBusName));
  // Subscribed before the session exists, so an activation right after the bind is not lost;
  // none counts until the link serves.
  subscriptions_.push_back(
      subscribe(kPortalBusName, kGlobalShortcutsInterface, "Activated", kPortalObjectPath, nullptr));
}

guint PortalLink::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                            const char* arg0) {
  // No callback runs once its subscription is gone, so the link itself is the callback's data.
  return g_dbus_connection_signal_subscribe(
      connection_.get(), sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* from, const char*, const char*, const char* name, GVariant* body,
         gpointer self) { static_cast<PortalLink*>(self)->signal(from, name, body); },
      this, nullptr);
}

void PortalLink::stop_listening() {
  stop_timer();
  if (!connection_) return;
  if (response_subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), response_subscription_);
  response_subscription_ = 0;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
  subscriptions_.clear();
  if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
  closed_handler_ = 0;
}

// Every signal the link subscribed to; the subscriptions already fixed sender, path and interface.
void PortalLink::signal(const char* sender, std::string_view member, GVariant* body) {
  auto keep = shared_from_this();  // a report may let go of this link
  if (member == "NameOwnerChanged") return owner_changed(sender, body);
  if (member == "Response") return response(sender, body);
  if (member == "Activated") return activated(sender, body);
}

// Only the portal's current owner speaks for the portal; a well-known name as the sender of a
// subscription does not keep another peer from sending to our unique name directly.
bool PortalLink::from_portal(const char* sender) const { return sender && !owner_.empty() && owner_ == sender; }

void PortalLink::owner_changed(const char* sender, GVariant* body) {
  if (!sender || std::string_view(sender) != kBusName || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
  if (std::string_view(name) == kPortalBusName) owner_ = new_owner;
}

void PortalLink::response(const char* sender, GVariant* body) {
  if (response_ || !from_portal(sender)) return;
  if (state_ != State::Calling && state_ != State::Waiting) return;  // no request open
  response_.reset(g_variant_ref(body));
  if (state_ == State::Waiting) end_request(answer());  // else the call's reply decides first
}

void PortalLink::activated(const char* sender, GVariant* body) {
  if (state_ != State::Serving || !from_portal(sender)) return;
  auto activation = decode_activation(body);
  if (!activation || activation->session_handle != handle_ || !bound_ids_.count(activation->id)) return;
  if (request_.on_activated) request_.on_activated(activation->id);
}

void PortalLink::connection_lost() {
  const bool waiting = state_ == State::Waiting;
  state_ = State::Lost;
  if (!waiting) return;            // no request waiting: a call in flight fails by itself
  auto keep = shared_from_this();  // a report may let go of this link
  end_request(answer());
}

// --- the time limit of the step in progress: connecting, or a request's wait for its Response ---

void PortalLink::start_timer(std::chrono::milliseconds limit) {
  stop_timer();
  timer_ = g_timeout_source_new(static_cast<guint>(std::max<long long>(limit.count(), 0)));
  g_source_set_callback(timer_, on_timer, this, nullptr);
  g_source_attach(timer_, ctx_);
}

void PortalLink::stop_timer() {
  if (!timer_) return;
  g_source_destroy(timer_);
  g_source_unref(timer_);
  timer_ = nullptr;
}

gboolean PortalLink::on_timer(gpointer data) {
  auto self = static_cast<PortalLink*>(data)->shared_from_this();
  g_source_unref(self->timer_);
  self->timer_ = nullptr;
  if (self->state_ == State::Connecting) {
    self->state_ = State::Lost;
    g_cancellable_cancel(self->cancel_);
    self->report(PortalEvent::Connected, Error("no connection to the session bus within " +
                                               std::to_string(self->request_.limits.call.count()) + " ms"));
  } else if (self->state_ == State::Waiting) {
    self->end_request(self->answer());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace quenzar::shortcuts
