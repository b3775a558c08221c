#pragma once
// What the program says to and reads from the desktop portal's GlobalShortcuts interface: names,
// handle tokens, request paths, the shortcut list and the answers. No bus traffic here.
// Errors: texts naming what did not decode. Threading: any thread (the token counter is atomic).
#include "apps/desktop/shortcuts/accelerator.hpp"
#include "platform/base/result.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenzar::shortcuts {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kGlobalShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
inline constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";

// "quenzar_<pid>_<n>", n from one process-wide counter.
std::string make_handle_token();

// Where the portal answers a call carrying `token` from the connection named `unique_name`.
std::string request_object_path(std::string_view unique_name, std::string_view token);

// The BindShortcuts list, a(sa{sv}): each id with its description and, when the accelerator can
// be expressed, its preferred trigger. A floating reference.
GVariant* shortcut_list(const std::vector<PortalShortcut>& shortcuts);

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A Response body (ua{sv}): the code and the results, or what it holds instead.
struct PortalResponse {
  std::uint32_t code = 0;
  VariantPtr results;
};
Result<PortalResponse> decode_response(GVariant* body);

// The session handle of a CreateSession answer; "CreateSession: no session_handle" without a string.
Result<std::string> session_handle_of(GVariant* results);

// (id, trigger description) of each shortcut the BindShortcuts answer lists; empty when the list
// is missing or any element is not a (string, dictionary) pair.
using BoundShortcut = std::pair<std::string, std::string>;
std::vector<BoundShortcut> read_bound_shortcuts(GVariant* results);
std::string describe_bound(const std::vector<BoundShortcut>& bound);

// An Activated body (osta{sv}): the session handle and the shortcut id; nothing for another shape.
struct Activation {
  std::string session_handle;
  std::string id;
};
std::optional<Activation> decode_activation(GVariant* body);

}  // namespace quenzar::shortcuts
