// What each window may call. The main window runs the whole interface; the three overlays share
// one smaller grant: they may move, resize and drag themselves, which the main window may not.
#include "apps/desktop/config/deployment.hpp"
#include "apps/desktop/config/permissions.hpp"

namespace quenzar::config {

namespace {

// Builds the command policy for the program's windows. window_capabilities lists what the main
// window and the overlays are granted, as references into the permission catalogue, some with
// scope values. command_policy resolves them against the catalogue, then moves the catalogue and
// the results into one CommandPolicy and adds window_targets. A reference the catalogue doesn't
// know makes the resolving throw, so the names here must match it exactly.
std::vector<Grant> grants(std::initializer_list<const char*> references) {
  std::vector<Grant> out;
  for (const char* r : references) out.push_back(Grant{r, {}});
  return out;
}

json url(std::string text) { return json{{"url", std::move(text)}}; }
json path(std::string text) { return json{{"path", std::move(text)}}; }

// Where the main window may send the user: the sales booking page, the billing portal, the
// sign-in endpoint and account pages, and the notification settings of the other systems.
std::vector<json> external_pages() {
  // The second part must bring its own leading slash, since host and rest are joined as they are.
  const auto https = [](std::string_view host, std::string_view rest) {
    return url("https://" + std::string(host) + std::string(rest));
  };
  return {https(deployment::kSalesBookingHost, "/quenzar-sales"),
          https(deployment::kBillingPortalHost, "/*"),
          https(deployment::kApiHost, "/oauth/authorize*"),
          https(deployment::kStagingApiHost, "/oauth/authorize*"),
          https(deployment::kIdentityAccountHost, "/*"),
          url("x-apple.systempreferences:com.apple.preference.notifications"),
          url("x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.quenzar.desktop"),
          url("ms-settings:privacy-notifications")};
}

}  // namespace

std::vector<Capability> window_capabilities() {
  // global-shortcut has an empty default set in the plugin table, so its three permissions are
  // granted by name.
  Capability main{{"main"},
                  grants({"core:default",
                          "core:menu:default",
                          "core:tray:default",
                          "core:app:allow-default-window-icon",
                          "core:window:allow-hide",
                          "core:window:allow-set-focus",
                          "core:window:allow-show",
                          "core:window:allow-unminimize",
                          "core:window:allow-minimize",
                          "core:window:allow-set-title",
                          "log:default",
                          "notification:default",
                          "store:default",
                          "os:default",
                          "autostart:default",
                          "deep-link:default",
                          "dialog:default",
                          "fs:default",
                          "opener:default",
                          "process:default",
                          "updater:default",
                          "window-state:default",
                          "global-shortcut:allow-is-registered",
                          "global-shortcut:allow-register",
                          "global-shortcut:allow-unregister"})};
  // These three carry scope values, so each stands as its own grant and gets its own scope key; in
  // this order they become 1, 2 and 3.
  main.grants.push_back(Grant{"opener:allow-open-url", external_pages()});
  // opener:default doesn't include allow-open-path, so this grant is what lets the main window
  // open paths.
  main.grants.push_back(Grant{"opener:allow-open-path", {path("$DOWNLOAD/**")}});
  main.grants.push_back(Grant{"fs:allow-read-file", {path("$DOWNLOAD/**/*"), path("$APPLOG/**/*")}});

  // The three labels share one list, so a permission added here reaches all the overlays. Of the
  // os module they get the locale alone.
  Capability overlays{
      {"hud", "notification", "pill"},
      grants({"core:default", "core:window:allow-is-visible", "core:window:allow-hide", "core:window:allow-set-focus",
              "core:window:allow-show", "core:window:allow-unminimize", "core:window:allow-set-position",
              "core:window:allow-set-size", "core:window:allow-start-dragging", "log:default", "notification:default",
              "store:default", "os:allow-locale"})};
  // main comes first, and scope keys are numbered in this order.
  return {std::move(main), std::move(overlays)};
}

fw::WindowTargets window_targets() {
  const auto labels = [](std::initializer_list<const char*> patterns) {
    std::vector<GlobPattern> out;
    // The result is dereferenced directly, so each pattern must be one that compiles.
    for (const char* p : patterns) out.push_back(*GlobPattern::compile(p));
    return out;
  };
  fw::WindowTargets targets;
  // The main window's pattern matches every label, while each overlay lists only the overlays,
  // itself included, and not main.
  targets["main"] = labels({"*"});
  for (const char* overlay : {"hud", "notification", "pill"})
    targets[overlay] = labels({"hud", "notification", "pill"});
  return targets;
}

CommandPolicy command_policy() {
  PermissionCatalogue catalogue = permission_catalogue();
  // Must come before the catalogue is moved into the policy, because resolving reads it.
  ResolvedPolicy resolved = resolve_capabilities(catalogue, window_capabilities());
  CommandPolicy policy;
  policy.catalogue = std::move(catalogue);
  policy.allowed = std::move(resolved.allowed);
  policy.denied = std::move(resolved.denied);
  policy.command_scopes = std::move(resolved.command_scopes);
  policy.global_scopes = std::move(resolved.global_scopes);
  policy.window_targets = window_targets();
  return policy;
}

}  // namespace quenzar::config
