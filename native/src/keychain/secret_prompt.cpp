// Shows a Secret Service prompt and waits on the bus's context for its Completed signal or for the
// connection to close.
#include "keychain/secret_prompt.hpp"

#include <optional>

namespace quenzar::keychain {

namespace {

// Shared between run_prompt, on whose stack it lives, and the three callbacks, which receive its
// address. An empty outcome means still waiting; the callbacks fill it only while it is empty, so
// the first event decides.
struct PromptWait {
  std::optional<std::variant<VariantPtr, SecretServiceFailure>> outcome;
};

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  if (wait->outcome) return;
  // g_variant_get requires the value to match its format string, so the type is checked first and
  // a mismatch ends the wait with a failure.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
    wait->outcome = SecretServiceFailure{BusCallFailed{std::string("prompt completed with type '") +
                                                       g_variant_get_type_string(parameters) + "', expected '(bv)'"}};
    return;
  }
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  g_variant_get(parameters, "(bv)", &dismissed, &result);
  // Takes ownership of the unpacked result at once, so it is also released when the prompt was
  // dismissed and the value is not used.
  VariantPtr value(result);
  if (dismissed) {
    wait->outcome = SecretServiceFailure{PromptDismissed{}};
  } else {
    wait->outcome = std::move(value);
  }
}

// A prompt whose service is gone can never complete; without these the wait would hold its thread for ever.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  const gchar* new_owner = nullptr;
  // The signal carries the name, its old owner and its new owner; the first two are skipped. An
  // empty new owner means that nobody holds the name any more.
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (!wait->outcome && new_owner != nullptr && *new_owner == '\0')
    wait->outcome = SecretServiceFailure{BusCallFailed{"the secret service left the bus during a prompt"}};
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  if (!wait->outcome) wait->outcome = SecretServiceFailure{BusCallFailed{"the bus connection closed during a prompt"}};
}

}  // namespace

std::variant<VariantPtr, SecretServiceFailure> run_prompt(SecretBus& bus, const char* prompt_path) {
  PromptWait wait;
  GDBusConnection* connection = bus.connection.get();
  GMainContext* context = bus.context.get();
  // GDBus delivers a signal in the context that was the thread's default when it was subscribed.
  // The push must therefore come before the subscriptions, or the loop below would not run their
  // callbacks.
  g_main_context_push_thread_default(context);
  // Subscribed before Prompt is called, so that a prompt which completes very quickly is not
  // missed.
  const guint completed =
      g_dbus_connection_signal_subscribe(connection, kSecretsName, kPromptIface, "Completed", prompt_path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_completed, &wait, nullptr);
  // This signal comes from the bus daemon itself. The name given as first-argument filter limits
  // it to changes of the secret service's owner.
  const guint owner = g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                         "NameOwnerChanged", "/org/freedesktop/DBus", kSecretsName,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &wait, nullptr);
  const gulong closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &wait);

  auto called = call_secrets(bus, prompt_path, kPromptIface, "Prompt", g_variant_new("(s)", ""), "()");
  // If the call fails, no completion can be expected, so the failure becomes the outcome and the
  // loop is not entered. Otherwise each iteration blocks until the context has something to
  // dispatch.
  if (auto* failure = std::get_if<SecretServiceFailure>(&called)) wait.outcome = std::move(*failure);
  while (!wait.outcome) g_main_context_iteration(context, TRUE);

  // All three sources are detached before the drain, so that nothing new is queued with the
  // address of wait.
  g_signal_handler_disconnect(connection, closed);
  g_dbus_connection_signal_unsubscribe(connection, owner);
  g_dbus_connection_signal_unsubscribe(connection, completed);
  // Drain callbacks already queued for this wait before `wait` goes out of scope.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  // The loop above ends only once an outcome is set, so the dereference is valid.
  return std::move(*wait.outcome);
}

}  // namespace quenzar::keychain
