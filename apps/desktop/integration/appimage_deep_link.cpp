// Registers the quenzar: scheme again when the AppImage has moved since the last verified
// registration, checks xdg-mime's answer, and records the new path in its marker file.
#include "apps/desktop/integration/appimage_deep_link.hpp"

#include "apps/desktop/integration/xdg_dirs.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/read_file.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"
#include "platform/process/launch_line.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace quenzar::integration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "quenzar_hud_lib::appimage_deep_link";

// The marker holds the bare path without a newline, because register_appimage_scheme compares the
// whole file with the path. An added newline would make each start register again.
Status record(const fs::path& marker, const std::string& appimage) {
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return Error(fmt::format("cannot create {}: {}", marker.parent_path().string(), ec.message()));
  if (auto w = base::write_file_atomically(marker, appimage, {.mode = 0644}); !w)
    return Error(fmt::format("cannot write {}: {}", marker.string(), w.error().full()));
  return Ok{};
}

// Recording comes last: a marker written before the query would make later starts skip a
// registration that xdg-mime had not confirmed.
Status register_and_verify(const AppImageRegistration& r) {
  if (auto registered = fw::register_deep_link_schemes(r.deep_link); !registered)
    return Error(fmt::format("deep-link registration failed: {}", registered.error().full()));
  QZ_CHECK(verify_scheme_handler(r.xdg_mime, r.deep_link.entry_name, r.limit));
  return record(r.marker, r.appimage);
}

}  // namespace

// Asks xdg-mime for the default handler of the quenzar scheme, whatever other schemes were
// registered, and searches its output for the entry name. The exit status is not looked at here; a
// run that fails or an output without the name gives the error.
Status verify_scheme_handler(const std::string& xdg_mime, const std::string& entry, std::chrono::milliseconds limit) {
  auto command = process::plain_child(xdg_mime);
  command.args = {"query", "default", "x-scheme-handler/quenzar"};
  command.in = process::Stdio::Null;
  auto ran = process::run_child_output(std::move(command), limit);
  if (!ran) {
    log::error(kLog, "Failed to run OS command `{}`: {}", xdg_mime, ran.error().full());
    return Error(fmt::format("deep-link registration failed: {}", ran.error().full()));
  }
  // The child's output can hold any bytes, so invalid UTF-8 is replaced first. GLib returns a new
  // string that must be released with g_free, and only after the search below, whose view points
  // into it.
  gchar* out = g_utf8_make_valid(ran->out.data(), static_cast<gssize>(ran->out.size()));
  // A substring search, so the newline that ends the tool's output does not matter.
  const bool named = std::string_view(out).find(entry) != std::string_view::npos;
  g_free(out);
  if (!named) return Error("xdg-mime does not report us as the quenzar:// handler");
  return Ok{};
}

std::optional<AppImageRegistration> appimage_registration(std::vector<std::string> schemes, std::string product_name,
                                                          const std::string& appimage, const fs::path& app_data_dir) {
  const auto data_home = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  // The framework falls back to a relative data directory; both would land in the working directory.
  if (!data_home || !app_data_dir.is_absolute()) {
    log::warn(kLog, "appimage deep link: no app data dir: {}", "no home directory");
    return std::nullopt;
  }
  AppImageRegistration r;
  r.deep_link.schemes = std::move(schemes);
  r.deep_link.product_name = std::move(product_name);
  // The same path goes into exec_path and, below, into appimage, so the marker records the very
  // path the handler was registered with.
  r.deep_link.exec_path = appimage;
  r.deep_link.entry_name = fw::handler_entry_name();
  r.deep_link.applications_dir = *data_home / "applications";
  r.marker = app_data_dir / kAppImageMarker;
  r.appimage = appimage;
  return r;
}

std::optional<AppImageRegistration> this_runs_registration(std::vector<std::string> schemes, std::string product_name,
                                                           const fs::path& app_data_dir) {
  const auto appimage = process::own_appimage();
  if (!appimage) return std::nullopt;
  return appimage_registration(std::move(schemes), std::move(product_name), *appimage, app_data_dir);
}

void register_appimage_scheme(const AppImageRegistration& r) {
  // A missing or unreadable marker counts as a changed path. With /a/Q.AppImage recorded and the
  // program now at /b/Q.AppImage, the texts differ and registration runs; an AppImage replaced
  // under the same path is skipped.
  if (auto marker = base::read_whole_file(r.marker); marker && *marker == r.appimage) return;
  if (const Status done = register_and_verify(r); !done) {
    log::warn(kLog, "appimage deep link: {}", done.error().full());
    return;
  }
  log::info(kLog, "appimage deep link: registered {}", r.appimage);
}

}  // namespace quenzar::integration
