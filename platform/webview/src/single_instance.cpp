// The single-instance claim on the session bus: the first instance owns a name derived from the
// identifier, and a later launch of the same user hands its arguments over and ends.
#include "platform/webview/src/app_impl.hpp"

#include "platform/log/log.hpp"

#include <unistd.h>

#include <filesystem>

namespace quenzar::fw {

namespace {

// Start-up registers a D-Bus object, then asks the bus for the name; the reply decides whether
// this process carries on as the primary or sends its arguments and working directory to the owner
// and reports Secondary or Failed. Failures before ownership is settled yield Lone, so a missing
// bus does not stop the app. In the primary, an incoming call first triggers an asynchronous
// lookup of the sender's uid, and the arguments are read only once that matches. The release step
// undoes the registration and drops the bus reference.
constexpr const char* kInterface = "com.quenzar.fw.SingleInstance";
constexpr const char* kObjectPath = "/com/quenzar/fw/SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='com.quenzar.fw.SingleInstance'>"
    "<method name='Handover'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// A valid well-known bus name from the application identifier.
std::string bus_name_for(std::string_view identifier) {
  // Works element by element: "org.7zip.my app" becomes "org._7zip.my_app.SingleInstance", and an
  // empty identifier becomes "_.SingleInstance".
  std::string out;
  std::string element;
  const auto flush = [&] {
    // An empty element is written as "_", so `out` is non-empty after the first flush and each
    // later element gets its dot.
    if (!out.empty()) out.push_back('.');
    // An element may not be empty or begin with a digit.
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) out.push_back('_');
    out.append(element);
    element.clear();
  };
  for (char c : identifier) {
    if (c == '.')
      flush();
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      element += c;
    else
      element += '_';
  }
  flush();
  out += ".SingleInstance";
  // D-Bus limits a bus name to 255 characters.
  return out.substr(0, 255);
}

// Carries a call across the uid lookup. `impl` is a bare pointer, to be used only while `alive`
// has not expired.
struct PendingCall {
  std::weak_ptr<int> alive;
  App::Impl* impl;
  GDBusMethodInvocation* invocation;
};

// A launch that arrives before the app is ready is queued, not lost; once ready, it is dropped if
// no hook is set.
void hand_over(App::Impl& impl, std::vector<std::string> args, std::string cwd) {
  if (!impl.ready) {
    impl.pending_handovers.emplace_back(std::move(args), std::move(cwd));
    return;
  }
  if (impl.second_instance_hook) impl.second_instance_hook(*impl.self, std::move(args), std::move(cwd));
}

// Only a process of our own user may hand a launch over.
void on_sender_uid(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the allocation made in on_method_call, so every return path frees it.
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Stays at this value when the lookup fails; it is no real user's uid, so a failed lookup ends
  // in the refusal below.
  guint32 uid = G_MAXUINT32;
  if (reply) {
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  if (uid != getuid()) {
    log::warn(kLog, "refused a second-instance hand-over from another user (uid {})", uid);
    g_dbus_method_invocation_return_dbus_error(call->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "hand-over from another user");
    return;
  }
  GVariant* params = g_dbus_method_invocation_get_parameters(call->invocation);
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  // `cwd` and the `&s` strings point into the invocation's parameters, so they are copied before
  // the return call below gives the invocation up.
  std::string dir = cwd;
  g_dbus_method_invocation_return_value(call->invocation, nullptr);
  // The app may have gone during the lookup; the caller has its answer by now, and `impl` must not
  // be touched.
  if (call->alive.expired()) return;
  hand_over(*call->impl, std::move(args), std::move(dir));
}

void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Freed by on_sender_uid, which also has to answer the invocation exactly once.
  auto* call = new PendingCall{impl->alive, impl, invocation};
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_sender_uid, call);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

InstanceRole claim_single_instance(App::Impl& impl, int argc, char** argv) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::warn(kLog, "no session bus ({}); running without the single-instance check", error->message);
    g_error_free(error);
    return InstanceRole::Lone;
  }
  impl.instance.bus = bus;
  impl.instance.bus_name = bus_name_for(impl.settings.identifier);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Registered before the name is requested, so a launch that finds the name taken also finds the
  // object behind it. `&impl` is kept as callback data and must stay valid until the object is
  // unregistered.
  impl.instance.registration =
      g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &kVTable, &impl, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!impl.instance.registration) {
    log::warn(kLog, "cannot serve the single-instance object ({}); running without the check", error->message);
    g_error_free(error);
    return InstanceRole::Lone;
  }

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", impl.instance.bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    log::warn(kLog, "cannot claim {} ({}); running without the single-instance check", impl.instance.bus_name,
              error->message);
    g_error_free(error);
    return InstanceRole::Lone;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1 means the name was just acquired, 4 that this connection already owned it. With queueing
  // off, 3 is left for a name held by another connection.
  if (result == 1 || result == 4) return InstanceRole::Primary;

  // Another instance runs: hand it this launch.
  g_dbus_connection_unregister_object(bus, impl.instance.registration);
  // Zero tells release_single_instance that there is nothing left to unregister.
  impl.instance.registration = 0;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (int i = 0; i < argc; ++i) {
    // D-Bus strings must be valid UTF-8, so invalid bytes in an argument arrive as replacement
    // characters.
    gchar* arg = g_utf8_make_valid(argv[i], -1);
    g_variant_builder_add(&args, "s", arg);
    g_free(arg);
  }
  // With an error code, a deleted working directory gives an empty path instead of an exception.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  gchar* valid_cwd = g_utf8_make_valid(cwd.c_str(), -1);
  // Blocks for up to 10 seconds; a refusal by the owner also comes back as an error.
  GVariant* done = g_dbus_connection_call_sync(bus, impl.instance.bus_name.c_str(), kObjectPath, kInterface, "Handover",
                                               g_variant_new("(ass)", &args, valid_cwd), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_free(valid_cwd);
  if (!done) {
    log::error(kLog, "cannot hand this launch to the running instance: {}", error->message);
    g_error_free(error);
    return InstanceRole::Failed;
  }
  g_variant_unref(done);
  return InstanceRole::Secondary;
}

// May be called twice or without a claim: the null bus ends it early.
void release_single_instance(App::Impl& impl) {
  if (!impl.instance.bus) return;
  if (impl.instance.registration) g_dbus_connection_unregister_object(impl.instance.bus, impl.instance.registration);
  impl.instance.registration = 0;
  g_object_unref(impl.instance.bus);
  impl.instance.bus = nullptr;
}

}  // namespace quenzar::fw
