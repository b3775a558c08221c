#include "presence_probe.hpp"

#include "secret_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace quenzar::keychain {

namespace {

constexpr std::chrono::milliseconds kDeadline{10'000};
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct Probe {
  GMainContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  GDBusConnection* connection = nullptr;
  gint64 deadline_us = 0;
  bool pending = false;  // an asynchronous step has not reported yet
  std::optional<std::variant<bool, ProbeFailure>> outcome;
};

void fail(Probe& probe, GError* error) {
  if (!probe.outcome) probe.outcome = ProbeFailure{"secret service probe failed: " + describe_error(error)};
  g_clear_error(&error);
}

int remaining_ms(const Probe& probe) {
  const gint64 left = (probe.deadline_us - g_get_monotonic_time()) / 1000;
  return left < 1 ? 1 : static_cast<int>(left);
}

void call_bus(Probe& probe, const char* method, GVariant* params, const char* reply_type, GAsyncReadyCallback done) {
  probe.pending = true;
  g_dbus_connection_call(probe.connection, kBusName, kBusPath, kBusName, method, params, G_VARIANT_TYPE(reply_type),
                         G_DBUS_CALL_FLAGS_NONE, remaining_ms(probe), probe.cancellable, done, &probe);
}

void on_activatable(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  probe.pending = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) return fail(probe, error);
  const gchar** names = nullptr;
  g_variant_get(reply, "(^a&s)", &names);
  bool found = false;
  for (const gchar** name = names; name != nullptr && *name != nullptr; ++name)
    if (g_strcmp0(*name, kSecretsName) == 0) found = true;
  g_free(names);
  g_variant_unref(reply);
  if (!probe.outcome) probe.outcome = found;
}

void on_has_owner(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  probe.pending = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) return fail(probe, error);
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (probe.outcome) return;
  if (owned) {
    probe.outcome = true;
    return;
  }
  call_bus(probe, "ListActivatableNames", nullptr, "(as)", on_activatable);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  probe.pending = false;
  GError* error = nullptr;
  probe.connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (probe.connection == nullptr) return fail(probe, error);
  g_dbus_connection_set_exit_on_close(probe.connection, FALSE);
  if (probe.outcome) return;
  call_bus(probe, "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)", on_has_owner);
}

gboolean on_deadline(gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  if (!probe.outcome) probe.outcome = ProbeFailure{"secret service probe timed out"};
  g_cancellable_cancel(probe.cancellable);
  return G_SOURCE_REMOVE;
}

bool bus_may_exist() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

}  // namespace

std::chrono::milliseconds probe_deadline() { return limit_from_env(kProbeDeadlineTestEnv, kDeadline); }

std::variant<bool, ProbeFailure> secret_service_present() {
  if (!bus_may_exist()) return false;
  auto* probe = new Probe;
  probe->context = g_main_context_new();
  probe->cancellable = g_cancellable_new();
  probe->deadline_us = g_get_monotonic_time() + probe_deadline().count() * 1000;

  g_main_context_push_thread_default(probe->context);
  GSource* timer = g_timeout_source_new(static_cast<guint>(probe_deadline().count()));
  g_source_set_callback(timer, on_deadline, probe, nullptr);
  g_source_attach(timer, probe->context);

  probe->pending = true;
  g_dbus_connection_new_for_address(session_bus_address().c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, probe->cancellable, on_connected, probe);
  while (!probe->outcome) g_main_context_iteration(probe->context, TRUE);

  // Let the step in flight see its cancellation, but never wait on a bus that ignores it.
  g_cancellable_cancel(probe->cancellable);
  bool grace_over = false;
  GSource* grace = g_timeout_source_new(1000);
  g_source_set_callback(
      grace, [](gpointer over) { return *static_cast<bool*>(over) = true, G_SOURCE_REMOVE; }, &grace_over, nullptr);
  g_source_attach(grace, probe->context);
  while (probe->pending && !grace_over) g_main_context_iteration(probe->context, TRUE);
  g_source_destroy(grace);
  g_source_unref(grace);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(probe->context);

  auto outcome = std::move(*probe->outcome);
  if (probe->connection != nullptr) {
    g_dbus_connection_close_sync(probe->connection, nullptr, nullptr);
    g_object_unref(probe->connection);
    finish_on_context(probe->context);
  }
  if (probe->pending) return outcome;  // a callback may still name it: leave it to the process
  g_object_unref(probe->cancellable);
  g_main_context_unref(probe->context);
  delete probe;
  return outcome;
}

}  // namespace quenzar::keychain
