// Copies the GNOME Shell overlay extension's files out of the AppImage when needed and enables it
// with gnome-extensions, reading the tool's answer.
#include "apps/desktop/overlays/extension_install.hpp"

#include "platform/base/atomic_file.hpp"
#include "platform/base/read_file.hpp"
#include "platform/base/text.hpp"
#include "platform/process/child_env.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace quenzar::overlays {

namespace fs = std::filesystem;

namespace {

using Answer = Result<ExtensionEnableResult, std::string>;

std::optional<std::string> nonempty_env(const char* name) {
  auto v = base::env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Replaces the file whole with the source's bytes and permission bits. A shipped read-only copy
// from an earlier run is replaced by rename, never opened for writing.
Status copy_file_atomically(const fs::path& from, const fs::path& to) {
  QZ_TRY(std::string bytes, base::read_whole_file(from));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Error(std::strerror(errno));
  return base::write_file_atomically(to, bytes, {.mode = static_cast<mode_t>(st.st_mode & 07777)});
}

Status install(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Error(ec.message());
  for (const char* file : kExtensionFiles) {
    if (auto r = copy_file_atomically(from / file, to / file); !r)
      return Error(fmt::format("{}: {}", file, r.error().full()));
  }
  return Ok{};
}

std::string tool_error_text(const std::string& raw) {
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string text(base::trim_unicode_whitespace(valid));
  g_free(valid);
  return text;
}

// The tool runs without the AppImage's library paths, with empty input and a time limit.
Result<process::ChildOutput> run_tool(const ExtensionTool& tool, const char* verb) {
  auto command = process::clean_child_env(tool.program);
  command.args = {verb, OVERLAY_EXTENSION_ID};
  command.in = process::Stdio::Null;
  return process::run_child_output(std::move(command), tool.limit);
}

}  // namespace

std::string_view extension_enable_result_name(ExtensionEnableResult result) {
  return result == ExtensionEnableResult::Enabled ? "enabled" : "reloginRequired";
}

ExtensionDirs extension_dirs() {
  ExtensionDirs dirs;
  dirs.system = fs::path("/usr/share/gnome-shell/extensions") / OVERLAY_EXTENSION_ID;
  std::optional<fs::path> base;
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored, as everywhere else.
  if (auto data = nonempty_env("XDG_DATA_HOME"); data && data->front() == '/')
    base = fs::path(*data);
  else if (auto home = nonempty_env("HOME"))
    base = fs::path(*home) / ".local/share";
  if (base) dirs.user = *base / "gnome-shell/extensions" / OVERLAY_EXTENSION_ID;
  if (auto appdir = nonempty_env("APPDIR"))
    dirs.appimage = fs::path(*appdir) / "usr/share/gnome-shell/extensions" / OVERLAY_EXTENSION_ID;
  return dirs;
}

Answer enable_gnome_overlay_extension(const ExtensionDirs& dirs, const ExtensionTool& tool) {
  if (!path_exists(dirs.system / "metadata.json") && dirs.user && dirs.appimage) {
    if (auto r = install(*dirs.appimage, *dirs.user); !r) return Answer(r.error().full());
  }
  const bool installed =
      path_exists(dirs.system / "metadata.json") || (dirs.user && path_exists(*dirs.user / "metadata.json"));

  auto enabled = run_tool(tool, "enable");
  if (!enabled) {
    // Not started at all (not found, not executable), or stopped at the limit.
    if (installed && enabled.error().message().starts_with("no result within"))
      return Answer(ExtensionEnableResult::ReloginRequired);
    return Answer(fmt::format("{}: {}", tool.program, enabled.error().full()));
  }
  // The tool exits 0 for any id when no shell answers; only the shell's own account of the
  // extension says it is on now.
  const process::ChildOutput* failed = nullptr;
  Result<process::ChildOutput> info = Error("not asked");
  if (enabled->exit.success()) {
    info = run_tool(tool, "info");
    if (info && info->exit.success()) return Answer(ExtensionEnableResult::Enabled);
    if (info) failed = &*info;
  } else {
    failed = &*enabled;
  }
  if (installed) return Answer(ExtensionEnableResult::ReloginRequired);
  if (failed) return Answer(tool_error_text(failed->err));
  return Answer(fmt::format("{}: {}", tool.program, info.error().full()));
}

}  // namespace quenzar::overlays
