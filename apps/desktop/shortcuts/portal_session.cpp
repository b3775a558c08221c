/*
 * Runs one global-shortcuts session on a detached thread that has its own GLib main context and
 * bus connection. The thread connects, registers the app id, creates the session and binds the
 * shortcuts in that order, hands the caller a session object or an error, and then iterates its
 * context to deliver activations. The caller's object and the thread share a core: closing sets a
 * stop flag there and wakes the context, and the thread then closes the session and connection and
 * runs the close callback. The bind result and activation callbacks run on that thread, so they
 * hold up its signal handling while they run.
 */
#include "apps/desktop/shortcuts/portal_session.hpp"

#include "apps/desktop/shortcuts/portal_bus.hpp"
#include "apps/desktop/shortcuts/portal_wire.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <set>

#include <pthread.h>

namespace quenzar::shortcuts {

namespace {
constexpr std::string_view kTarget = "quenzar_hud_lib::shortcuts::portal";
constexpr const char* kBusName = "org.freedesktop.DBus";
}  // namespace

// Shared by the session thread and the caller's PortalSession through shared_ptr, so the context
// outlives whichever lets go first. The mutex guards stop, ended and on_closed; handle needs no
// lock because it is written before a PortalSession exists to read it.
struct SessionCore {
  GMainContext* ctx = g_main_context_new();
  std::string handle;  // set before the session is handed out, never changed after
  std::mutex mutex;
  bool stop = false;   // the listener should end (and close the portal session)
  bool ended = false;  // the thread is done with the connection
  std::function<void()> on_closed;

  ~SessionCore() { g_main_context_unref(ctx); }

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

namespace {

// Whole seconds print without a fraction: 120000 ms gives "120", while 1500 ms takes the second
// path and gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// Returns a floating a{sv}, which the enclosing g_variant_new takes over. The type is given up
// front, so an empty list still builds a valid empty dictionary.
GVariant* options(std::initializer_list<std::pair<const char*, std::string>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&b);
}

// The conversation of one session with the portal, on the session's thread.
class Conversation {
 public:
  Conversation(SessionCore& core, BindRequest request) : core_(core), request_(std::move(request)) {}
  ~Conversation() { shutdown(false); }

  Result<std::string> bind() {
    QZ_TRY(connection_, open_session_bus(request_.limits.call));
    // The handler is connected before the closed check below, so a connection that dies between
    // the two steps is still noticed. The flag is what ends both the wait for a Response and the
    // activation loop.
    closed_handler_ = g_signal_connect(connection_.get(), "closed",
                                       G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                                         static_cast<Conversation*>(self)->closed_ = true;
                                       }),
                                       this);
    if (g_dbus_connection_is_closed(connection_.get())) closed_ = true;
    subscribe(kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kPortalBusName, &Conversation::on_owner);
    // Subscribed before the session exists, so an activation right after the bind is not lost;
    // none counts until the bind has succeeded.
    subscribe(kPortalBusName, kGlobalShortcutsInterface, "Activated", kPortalObjectPath, nullptr,
              &Conversation::on_activated);

    // Registration is optional: a refusal or timeout is logged and the bind goes on.
    auto registered =
        call_method(connection_.get(), kPortalBusName, kPortalObjectPath, kRegistryInterface, "Register",
                    g_variant_new("(s@a{sv})", request_.app_id.c_str(), options({})), request_.limits.call);
    if (registered)
      g_variant_unref(*registered);
    else
      log::warn(kTarget, "global_shortcuts: portal app-id registration skipped: {}", registered.error().message());

    auto t1 = make_handle_token();
    auto t2 = make_handle_token();
    QZ_TRY(auto created,
           request("CreateSession", t1,
                   g_variant_new("(@a{sv})", options({{"handle_token", t1}, {"session_handle_token", t2}}))));
    // The session handle comes from the CreateSession results. BindShortcuts needs it as its first
    // argument, so the two requests cannot be swapped or overlapped.
    QZ_TRY(auto handle, session_handle_of(created.results.get()));

    auto t3 = make_handle_token();
    QZ_TRY(auto bound, request("BindShortcuts", t3,
                               g_variant_new("(o@a(sa{sv})s@a{sv})", handle.c_str(), shortcut_list(request_.shortcuts),
                                             "", options({{"handle_token", t3}}))));
    log::info(kTarget, "global_shortcuts: portal bound {}", describe_bound(read_bound_shortcuts(bound.results.get())));
    // The ids are stored before session_handle_, whose being non-empty is what lets on_activated
    // pass anything on and close_portal_session send a Close. A bind that fails earlier leaves it
    // empty.
    for (const auto& s : request_.shortcuts) bound_ids_.insert(s.id);
    session_handle_ = handle;
    return handle;
  }

  // Serves activations until the connection closes or the session is asked to stop.
  void run_activation_listener() {
    while (!closed_ && !core_.stop_requested()) g_main_context_iteration(core_.ctx, TRUE);
  }

  // Asks the portal to close the session (when asked to), then drops subscriptions and connection.
  void shutdown(bool close_session) {
    // A second call finds no connection and returns, so the destructor may follow an explicit
    // shutdown.
    if (!connection_) return;
    // The portal session has to be closed first, while the connection can still carry the call.
    if (close_session) close_portal_session();
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    subscriptions_.clear();
    if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
    closed_handler_ = 0;
    // Moving the pointer out leaves connection_ null. The context is then run until nothing is
    // pending, so that work queued by the unsubscribes and the close, such as freeing Subscription
    // data, is done while this object and its context still exist.
    close_session_bus(std::move(connection_));
    while (g_main_context_pending(core_.ctx)) g_main_context_iteration(core_.ctx, FALSE);
  }

 private:
  // Session.Close on the session's own connection; a failure changes nothing and is not logged.
  void close_portal_session() {
    if (closed_ || session_handle_.empty()) return;
    auto r = call_method(connection_.get(), kPortalBusName, session_handle_.c_str(), kSessionInterface, "Close",
                         nullptr, request_.limits.call);
    if (r) g_variant_unref(*r);
  }

  using Handler = void (Conversation::*)(const char* sender, GVariant* body);

  // Heap data that ties one signal subscription to a member function. GDBus owns it and frees it
  // through the destroy callback after the unsubscribe.
  struct Subscription {
    Conversation* self;
    Handler handler;
  };

  void subscribe(const char* sender, const char* interface, const char* member, const char* path, const char* arg0,
                 Handler handler) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_.get(), sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char* from, const char*, const char*, const char*, GVariant* body, gpointer data) {
          auto* s = static_cast<Subscription*>(data);
          (s->self->*(s->handler))(from, body);
        },
        new Subscription{this, handler}, [](gpointer data) { delete static_cast<Subscription*>(data); }));
  }

  // Only the portal's current owner speaks for the portal; a well-known name as the sender of a
  // subscription does not keep another peer from sending to our unique name directly.
  bool from_portal(const char* sender) {
    // The owner is looked up on first need and again after the portal has left the bus, when
    // on_owner stores an empty name. With owner ":1.42", a signal from ":1.77" is rejected.
    if (owner_.empty()) owner_ = name_owner(connection_.get(), kPortalBusName, request_.limits.call);
    return sender && !owner_.empty() && owner_ == sender;
  }

  void on_owner(const char* sender, GVariant* body) {
    if (!sender || std::string_view(sender) != kBusName || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* new_owner = nullptr;
    // The & formats borrow strings from body, so owner_ must take its own copy. The old owner is
    // skipped with a null pointer.
    g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
    if (std::string_view(name) == kPortalBusName) owner_ = new_owner;
  }

  void on_response(const char* sender, GVariant* body) {
    // The first Response from the owner wins; later ones are ignored until request() resets the
    // slot.
    if (!response_ && from_portal(sender)) response_.reset(g_variant_ref(body));
  }

  void on_activated(const char* sender, GVariant* body) {
    if (session_handle_.empty() || !from_portal(sender)) return;
    auto activation = decode_activation(body);
    if (!activation || activation->session_handle != session_handle_ || !bound_ids_.count(activation->id)) return;
    if (request_.on_activated) request_.on_activated(activation->id);
  }

  // One portal request: subscribe to its Response, call, and wait for the answer.
  Result<PortalResponse> request(const char* step, const std::string& token, GVariant* parameters) {
    // Sinking the floating reference makes this function an owner, so the parameters are released
    // on each return path, including the one before the call is made.
    g_variant_ref_sink(parameters);
    VariantPtr owned(parameters);
    const char* unique = g_dbus_connection_get_unique_name(connection_.get());
    if (!unique) return Error("no unique bus name");
    auto path = request_object_path(unique, token);
    // Cleared before subscribing, so the answer to CreateSession cannot be taken for the answer to
    // BindShortcuts.
    response_.reset();
    // The request's path is worked out from our unique name and the token, which allows
    // subscribing before the call; a Response sent right after the call is then not missed.
    subscribe(kPortalBusName, kRequestInterface, "Response", path.c_str(), nullptr, &Conversation::on_response);
    guint subscription = subscriptions_.back();
    // pop_back removes the right id only while this subscription is the last one added, so nothing
    // may subscribe while a request is open.
    auto unsubscribe = [&] {
      g_dbus_connection_signal_unsubscribe(connection_.get(), subscription);
      subscriptions_.pop_back();
    };
    auto reply = call_method(connection_.get(), kPortalBusName, kPortalObjectPath, kGlobalShortcutsInterface, step,
                             parameters, request_.limits.call);
    if (!reply) {
      unsubscribe();
      return Error(fmt::format("{}: {}", step, reply.error().message()));
    }
    // The reply only shows that the call was accepted; the result comes in the Response signal.
    g_variant_unref(*reply);
    auto answer = await_portal_response(step);
    unsubscribe();
    QZ_TRY(auto response, std::move(answer));
    if (response.code == 1) return Error(fmt::format("{}: cancelled by the user", step));
    if (response.code != 0) return Error(fmt::format("{}: refused by the portal", step));
    return response;
  }

  // The first Response from the portal within the limit, counted from now.
  Result<PortalResponse> await_portal_response(const char* step) {
    // The wait starts after the call has returned, so the two limits add up: 25 s for the call and
    // 120 s here allow 145 s. The return value is not needed, as response_ and closed_ tell the
    // cases apart, and a Response that did arrive counts even if the connection has closed since.
    iterate_until(core_.ctx, request_.limits.response, [&] { return response_ || closed_; });
    if (response_) return decode_response(response_.get());
    if (closed_) return Error("portal closed the request");
    return Error(fmt::format("{}: no answer from the portal within {}s", step, seconds_text(request_.limits.response)));
  }

  SessionCore& core_;
  BindRequest request_;
  ConnectionPtr connection_;
  gulong closed_handler_ = 0;
  bool closed_ = false;
  std::vector<guint> subscriptions_;
  std::string owner_;
  VariantPtr response_;
  std::string session_handle_;
  std::set<std::string> bound_ids_;
};

struct ThreadStart {
  std::shared_ptr<SessionCore> core;
  BindRequest request;
  std::function<void(Result<std::shared_ptr<PortalSession>>)> bound;
};

void* session_thread(void* arg) {
  // Takes ownership of the heap object passed through pthread_create, so it is freed when the
  // thread ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), "quenzar-portal");
  auto core = start->core;
  // Made the default before the connection is opened, because GDBus delivers signals to the
  // context that was the thread's default at subscription.
  g_main_context_push_thread_default(core->ctx);
  bool close_session = false;
  {
    // This scope ends the conversation before the context is popped, since its shutdown still
    // iterates that context.
    Conversation conversation(*core, std::move(start->request));
    auto handle = conversation.bind();
    if (!handle) {
      conversation.shutdown(false);
      start->bound(handle.error());
    } else {
      core->handle = handle.value();
      // The callback may already call close(); the stop flag is then set before the listener's
      // first check, and the loop does not start.
      start->bound(std::make_shared<PortalSession>(core));
      conversation.run_activation_listener();
      // False when the loop ended because the bus closed the connection, in which case there is
      // nothing left to send a Close on.
      close_session = core->stop_requested();
      conversation.shutdown(close_session);
    }
  }
  g_main_context_pop_thread_default(core->ctx);
  std::function<void()> on_closed;
  {
    std::lock_guard lock(core->mutex);
    core->ended = true;
    // Moved out under the lock but run after it, so a callback that calls close() again does not
    // deadlock on the mutex.
    on_closed = std::move(core->on_closed);
  }
  if (on_closed) on_closed();
  return nullptr;
}

}  // namespace

PortalSession::PortalSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

const std::string& PortalSession::handle() const { return core_->handle; }

void PortalSession::close(std::function<void()> done) {
  {
    std::lock_guard lock(core_->mutex);
    // Checked under the same lock that sets ended, so done is either left for the thread to run or
    // run here on the calling thread.
    if (!core_->ended) {
      core_->stop = true;
      core_->on_closed = std::move(done);
      // The listener may be blocked in an iteration. A wakeup sent just before it blocks still
      // counts, so a stop set between its check and its wait is not missed.
      g_main_context_wakeup(core_->ctx);
      return;
    }
  }
  if (done) done();
}

void bind_portal_shortcuts(BindRequest request, std::function<void(Result<std::shared_ptr<PortalSession>>)> bound) {
  auto* start = new ThreadStart{std::make_shared<SessionCore>(), std::move(request), std::move(bound)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  // Nobody joins the thread; its end is made known through ended and on_closed.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, session_thread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the start object, so it is owned again here, and the error reaches the
    // callback on the calling thread before this function returns.
    std::unique_ptr<ThreadStart> failed(start);
    failed->bound(Error("cannot start the portal thread: " + std::string(std::strerror(rc))));
  }
}

}  // namespace quenzar::shortcuts
