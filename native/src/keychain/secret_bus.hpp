#pragma once
// One private session-bus connection with its own main context, owned by one secret-store operation or one
// probe. Signals (prompt completion) are delivered on that context, which only the owning thread iterates.

#include "keychain/secret_failure.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quenzar::keychain {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ConnectionClose {
  void operator()(GDBusConnection* c) const;
};
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

struct SecretBus {
  std::unique_ptr<GMainContext, ContextUnref> context;  // declared first: outlives the connection
  std::unique_ptr<GDBusConnection, ConnectionClose> connection;

  SecretBus() = default;
  SecretBus(SecretBus&&) = default;
  SecretBus& operator=(SecretBus&&) = default;
  // Closes the connection and runs what closing left queued on the context (see finish_on_context).
  ~SecretBus();
};

// Runs what is queued on a private context whose connection has been closed. Closing queues the
// connection's "closed" signal there; left undelivered it keeps the connection, and with it the context
// and its descriptor, alive for good: one descriptor lost for every call.
void finish_on_context(GMainContext* context);

inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";

// How long connecting to the bus (authentication included) and each method call may take, so that a bus
// or service that never answers cannot hold a call for ever. The wait for a prompt's answer has no limit:
// a person is answering it.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kCallLimit{25'000};

// Shortens both limits (never lengthens them), only so that tests of a bus that never answers need not
// wait the full time.
inline constexpr const char* kBusLimitTestEnv = "QUENZAR_TEST_ONLY_SECRET_BUS_LIMIT_MS";

// `normal`, or the shorter limit in milliseconds that the environment variable `test_env` names.
std::chrono::milliseconds limit_from_env(const char* test_env, std::chrono::milliseconds normal);

// DBUS_SESSION_BUS_ADDRESS when set, else unix:path=$XDG_RUNTIME_DIR/bus (or /run/user/<euid>/bus).
std::string session_bus_address();

// The bus a secret-store call talks to and the moment by which its connection must be up, both fixed
// when the call is made: a call that waits for a free conversation keeps the address it was called
// with, and its waiting counts against its connect limit.
struct BusTarget {
  std::string address;
  std::chrono::steady_clock::time_point connect_by;
};

// The session bus address now, and kConnectLimit (or its test override) from now.
BusTarget bus_target_now();

// True when the address can be used: every unix:path= entry it names exists, other transports are left to GIO.
bool session_bus_address_usable(const std::string& address);

// A fresh private connection to the target's bus with a main context of its own (see SecretBus); nothing is
// shared between calls. A bus that has not completed the connection by the target's moment fails it.
std::variant<SecretBus, SecretServiceFailure> connect_session_bus(const BusTarget& target);

// The D-Bus client's description of a failed call: for an error reply its name and message.
std::string describe_error(const GError* error);

// A method call to the Secret Service; `params` is consumed (floating), the reply checked against `reply_type`.
// No reply within kCallLimit fails the call.
std::variant<VariantPtr, SecretServiceFailure> call_secrets(SecretBus& bus, const char* path, const char* iface,
                                                            const char* method, GVariant* params,
                                                            const char* reply_type);

// One property of a Secret Service object, unboxed.
std::variant<VariantPtr, SecretServiceFailure> read_property(SecretBus& bus, const char* path, const char* iface,
                                                             const char* name, const char* value_type);

}  // namespace quenzar::keychain
