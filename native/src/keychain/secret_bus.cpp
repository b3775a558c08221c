// Connecting a private session bus with a bounded wait on its own context, the bus address checks,
// and the texts of GLib's errors.
#include "keychain/secret_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace quenzar::keychain {

namespace {

// The state of one connection attempt, on the heap: an attempt that ignores its cancellation is left
// behind with it rather than freed under its callback.
struct PendingConnect {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingConnect*>(data);
  pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
  pending->done = true;
}

gboolean set_flag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Iterates `context` until `done` or `limit` has passed; false when the time ran out.
bool iterate_until(GMainContext* context, const bool& done, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, set_flag, &expired, nullptr);
  g_source_attach(timer, context);
  while (!done && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done;
}

}  // namespace

void finish_on_context(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

SecretBus::~SecretBus() {
  connection.reset();
  if (context) finish_on_context(context.get());
}

std::chrono::milliseconds limit_from_env(const char* test_env, std::chrono::milliseconds normal) {
  if (const char* text = std::getenv(test_env); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= normal.count()) return std::chrono::milliseconds(ms);
  }
  return normal;
}

void ConnectionClose::operator()(GDBusConnection* c) const {
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime != nullptr ? std::string(runtime) : "/run/user/" + std::to_string(geteuid());
  return "unix:path=" + dir + "/bus";
}

bool session_bus_address_usable(const std::string& address) {
  if (address.empty() || !g_dbus_is_supported_address(address.c_str(), nullptr)) return false;
  // A missing socket file means there is no bus, which is told apart from a bus that refuses us.
  gchar** entries = g_strsplit(address.c_str(), ";", -1);
  bool usable = false;
  for (gchar** entry = entries; *entry != nullptr && !usable; ++entry) {
    if (**entry == '\0') continue;
    if (!g_str_has_prefix(*entry, "unix:")) {
      usable = true;  // other transports have no file to look for
      continue;
    }
    std::optional<std::string> path;
    gchar** pairs = g_strsplit(*entry + 5, ",", -1);
    for (gchar** pair = pairs; *pair != nullptr; ++pair) {
      if (!g_str_has_prefix(*pair, "path=")) continue;
      gchar* unescaped = g_uri_unescape_string(*pair + 5, nullptr);
      if (unescaped != nullptr) path = unescaped;
      g_free(unescaped);
    }
    g_strfreev(pairs);
    struct stat st {};
    usable = !path || stat(path->c_str(), &st) == 0;  // abstract sockets have no file either
  }
  g_strfreev(entries);
  return usable;
}

std::string describe_error(const GError* error) {
  if (error == nullptr) return "unknown D-Bus failure";
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = std::string(name != nullptr ? name : "") + ": " + copy->message;
    g_free(name);
    g_error_free(copy);
    return text;
  }
  return error->message;
}

BusTarget bus_target_now() {
  return BusTarget{session_bus_address(),
                   std::chrono::steady_clock::now() + limit_from_env(kBusLimitTestEnv, kConnectLimit)};
}

std::variant<SecretBus, SecretServiceFailure> connect_session_bus(const BusTarget& target) {
  const std::string& address = target.address;
  if (!session_bus_address_usable(address)) return BusUnreachable{};
  constexpr const char* kNoAnswer = "the session bus did not answer in time";
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(target.connect_by - std::chrono::steady_clock::now());
  if (left.count() <= 0) return BusCallFailed{kNoAnswer};
  SecretBus bus;
  bus.context.reset(g_main_context_new());
  // The connection's "closed" signal and every signal subscription are tied to the thread-default context
  // at the time they are made, so the caller's context is this bus's own for the whole operation.
  g_main_context_push_thread_default(bus.context.get());
  auto* pending = new PendingConnect;
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(address.c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancellable, on_connected, pending);
  const bool in_time = iterate_until(bus.context.get(), pending->done, left);
  if (!in_time) {
    // Let the attempt see its cancellation, but never wait on a peer that ignores it.
    g_cancellable_cancel(cancellable);
    iterate_until(bus.context.get(), pending->done, std::chrono::seconds(1));
  }
  g_main_context_pop_thread_default(bus.context.get());
  g_object_unref(cancellable);
  if (!pending->done) return BusCallFailed{kNoAnswer};
  std::unique_ptr<PendingConnect> finished(pending);
  GDBusConnection* connection = finished->connection;
  if (connection == nullptr) {
    std::string text = in_time ? describe_error(finished->error) : kNoAnswer;
    g_clear_error(&finished->error);
    return BusCallFailed{text};
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  bus.connection.reset(connection);
  return bus;
}

std::variant<VariantPtr, SecretServiceFailure> call_secrets(SecretBus& bus, const char* path, const char* iface,
                                                            const char* method, GVariant* params,
                                                            const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection.get(), kSecretsName, path, iface, method, params, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit_from_env(kBusLimitTestEnv, kCallLimit).count()), nullptr, &error);
  if (reply == nullptr) {
    std::string text = describe_error(error);
    g_clear_error(&error);
    return BusCallFailed{text};
  }
  return VariantPtr(reply);
}

std::variant<VariantPtr, SecretServiceFailure> read_property(SecretBus& bus, const char* path, const char* iface,
                                                             const char* name, const char* value_type) {
  auto reply =
      call_secrets(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
  if (auto* failure = std::get_if<SecretServiceFailure>(&reply)) return std::move(*failure);
  GVariant* boxed = nullptr;
  g_variant_get(std::get<VariantPtr>(reply).get(), "(v)", &boxed);
  VariantPtr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE(value_type))) {
    return BusCallFailed{std::string("property ") + name + " has type '" + g_variant_get_type_string(value.get()) +
                         "', expected '" + value_type + "'"};
  }
  return value;
}

}  // namespace quenzar::keychain
