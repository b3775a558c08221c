// The Secret Service presence probe: asynchronous bus calls on one process-wide GLib loop thread,
// settled once by an answer, an error or the 10 s deadline.
#include "keychain/presence_probe.hpp"

#include "keychain/secret_bus.hpp"

#include "platform/base/thread.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace quenzar::keychain {

namespace {

constexpr std::chrono::milliseconds kDeadline{10'000};
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The context every probe's bus traffic is delivered on, iterated by one thread for the life of the
// process. GDBus hands the results of its asynchronous calls to a GLib main context; with one shared
// loop, a probe that waits (for a slow bus, up to its deadline) holds no thread, and probes never wait
// for the secret-store conversations. The loop is never stopped: probes may be in flight at exit.
GMainContext* probe_context() {
  static GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    // Nobody joins it: the loop runs for the life of the process.
    auto started = base::start_outliving_thread({"keychain-probe", base::kPlainThreadStack}, [made] {
      g_main_context_push_thread_default(made);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      g_main_loop_run(loop);
    });
    if (!started) {
      // The call that asked for a probe fails; a later one tries again.
      g_main_context_unref(made);
      throw std::runtime_error(started.error().full());
    }
    return made;
  }();
  return context;
}

// One probe, on the heap, touched only on the loop's thread. It goes when it has settled and no
// asynchronous step of it is still to report (a cancelled step still calls back).
struct Probe {
  std::string address;
  std::chrono::milliseconds limit;
  std::function<void(ProbeOutcome)> done;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  GSource* timer = nullptr;
  gint64 deadline_us = 0;
  bool pending = false;
  bool settled = false;

  ~Probe() { g_object_unref(cancellable); }
};

void release_if_idle(Probe* probe) {
  if (probe->settled && !probe->pending) delete probe;
}

// The first outcome wins; the connection is closed (its "closed" signal is delivered on the loop).
void settle(Probe* probe, ProbeOutcome outcome) {
  if (probe->settled) return;
  probe->settled = true;
  g_cancellable_cancel(probe->cancellable);
  if (probe->timer != nullptr) {
    g_source_destroy(probe->timer);
    g_source_unref(probe->timer);
    probe->timer = nullptr;
  }
  if (probe->connection != nullptr) {
    g_dbus_connection_close(probe->connection, nullptr, nullptr, nullptr);
    g_object_unref(probe->connection);
    probe->connection = nullptr;
  }
  auto done = std::move(probe->done);
  release_if_idle(probe);
  done(std::move(outcome));
}

void settle_failed(Probe* probe, GError* error) {
  settle(probe, ProbeFailure{"secret service probe failed: " + describe_error(error)});
  g_clear_error(&error);
}

int remaining_ms(const Probe& probe) {
  const gint64 left = (probe.deadline_us - g_get_monotonic_time()) / 1000;
  return left < 1 ? 1 : static_cast<int>(left);
}

// A step's answer: the probe, or null when the probe settled meanwhile (then it may have gone too).
Probe* answered(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->pending = false;
  if (!probe->settled) return probe;
  release_if_idle(probe);
  return nullptr;
}

void call_bus(Probe* probe, const char* method, GVariant* params, const char* reply_type, GAsyncReadyCallback done) {
  probe->pending = true;
  g_dbus_connection_call(probe->connection, kBusName, kBusPath, kBusName, method, params, G_VARIANT_TYPE(reply_type),
                         G_DBUS_CALL_FLAGS_NONE, remaining_ms(*probe), probe->cancellable, done, probe);
}

// A bus call's reply, with the probe it is for; no reply when nothing is left to do: the probe settled
// meanwhile, or the call failed and settled it.
struct CallReply {
  Probe* probe = nullptr;
  GVariant* reply = nullptr;
};

CallReply call_reply(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  Probe* probe = answered(data);
  if (probe != nullptr && reply != nullptr) return {probe, reply};
  if (reply != nullptr) g_variant_unref(reply);
  if (probe == nullptr)
    g_clear_error(&error);
  else
    settle_failed(probe, error);
  return {};
}

void on_activatable(GObject* source, GAsyncResult* result, gpointer data) {
  const auto [probe, reply] = call_reply(source, result, data);
  if (reply == nullptr) return;
  const gchar** names = nullptr;
  g_variant_get(reply, "(^a&s)", &names);
  bool found = false;
  for (const gchar** name = names; name != nullptr && *name != nullptr; ++name)
    if (g_strcmp0(*name, kSecretsName) == 0) found = true;
  g_free(names);
  g_variant_unref(reply);
  settle(probe, found);
}

void on_has_owner(GObject* source, GAsyncResult* result, gpointer data) {
  const auto [probe, reply] = call_reply(source, result, data);
  if (reply == nullptr) return;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (owned) return settle(probe, true);
  call_bus(probe, "ListActivatableNames", nullptr, "(as)", on_activatable);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  Probe* probe = answered(data);
  if (probe == nullptr) {
    // Settled (timed out) while connecting: the late connection is closed at once.
    if (connection != nullptr) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    return g_clear_error(&error);
  }
  if (connection == nullptr) return settle_failed(probe, error);
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  probe->connection = connection;
  call_bus(probe, "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)", on_has_owner);
}

gboolean on_deadline(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // The source goes when this returns; the probe must not destroy it a second time.
  g_source_unref(probe->timer);
  probe->timer = nullptr;
  settle(probe, ProbeFailure{"secret service probe timed out"});
  return G_SOURCE_REMOVE;
}

gboolean begin(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->deadline_us = g_get_monotonic_time() + probe->limit.count() * 1000;
  probe->timer = g_timeout_source_new(static_cast<guint>(probe->limit.count()));
  g_source_set_callback(probe->timer, on_deadline, probe, nullptr);
  g_source_attach(probe->timer, probe_context());
  probe->pending = true;
  g_dbus_connection_new_for_address(probe->address.c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, probe->cancellable, on_connected, probe);
  return G_SOURCE_REMOVE;
}

// Step 2's look for $XDG_RUNTIME_DIR/bus (any kind of file, links followed) is a local stat: done here,
// before the probe goes to the loop.
std::optional<std::string> address_of(const ProbeTarget& target) {
  if (target.bus_address) return target.bus_address;
  if (!target.runtime_dir) return std::nullopt;
  const std::string socket = *target.runtime_dir + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0) return std::nullopt;
  return "unix:path=" + socket;
}

}  // namespace

std::chrono::milliseconds probe_deadline() { return limit_from_env(kProbeDeadlineTestEnv, kDeadline); }

ProbeTarget probe_target_now() {
  ProbeTarget target{std::nullopt, std::nullopt, probe_deadline()};
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    target.bus_address = address;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) target.runtime_dir = runtime;
  return target;
}

void start_presence_probe(ProbeTarget target, std::function<void(ProbeOutcome)> done) {
  std::optional<std::string> address = address_of(target);
  if (!address) return done(false);
  auto* probe = new Probe{std::move(*address), target.deadline, std::move(done)};
  GSource* start = g_idle_source_new();
  g_source_set_callback(start, begin, probe, nullptr);
  g_source_attach(start, probe_context());
  g_source_unref(start);
}

}  // namespace quenzar::keychain
