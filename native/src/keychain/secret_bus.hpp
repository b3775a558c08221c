#pragma once
// One private session-bus connection with its own main context, owned by one secret-store operation or one
// probe. Signals (prompt completion) are delivered on that context, which only the owning thread iterates.

#include "secret_failure.hpp"

#include <gio/gio.h>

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
};

inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";

// DBUS_SESSION_BUS_ADDRESS when set, else unix:path=$XDG_RUNTIME_DIR/bus (or /run/user/<euid>/bus).
std::string session_bus_address();

// True when the address can be used: every unix:path= entry it names exists, other transports are left to GIO.
bool session_bus_address_usable(const std::string& address);

// A fresh private connection with a main context of its own (see SecretBus); nothing is shared between calls.
std::variant<SecretBus, SecretServiceFailure> connect_session_bus();

// The D-Bus client's description of a failed call: for an error reply its name and message.
std::string describe_error(const GError* error);

// A method call to the Secret Service; `params` is consumed (floating), the reply checked against `reply_type`.
std::variant<VariantPtr, SecretServiceFailure> call_secrets(SecretBus& bus, const char* path, const char* iface,
                                                            const char* method, GVariant* params,
                                                            const char* reply_type);

// One property of a Secret Service object, unboxed.
std::variant<VariantPtr, SecretServiceFailure> read_property(SecretBus& bus, const char* path, const char* iface,
                                                             const char* name, const char* value_type);

}  // namespace quenzar::keychain
