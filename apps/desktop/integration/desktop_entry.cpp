// Migrates the autostart entry and mimeapps.list lines from the old entry name, writes an AppImage
// run's application entry, and refreshes the desktop database and the scheme's default.
#include "apps/desktop/integration/desktop_entry.hpp"

#include "apps/desktop/integration/xdg_dirs.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/desktop_exec.hpp"
#include "platform/base/read_file.hpp"
#include "platform/base/text.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"
#include "platform/process/launch_line.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::integration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "quenzar_hud_lib::desktop_entry";

// Keeps empty items, so "a;b;" gives "a", "b" and "", and joining them again restores the trailing
// separator. The items are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    items.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return items;
    start = end + 1;
  }
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = base::read_whole_file(p);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// A link whose target is gone counts as absent, since stat follows it.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Moves the old autostart entry to the new name, or drops it when the new one is there.
std::optional<bool> migrate_autostart(const fs::path& config_home) {
  const fs::path old_entry = config_home / "autostart" / kOldEntryName;
  const fs::path new_entry = config_home / "autostart" / kEntryName;
  // False means there was nothing to move, while an empty result means the move failed and was
  // logged; install_desktop_entry treats both as no change.
  if (!exists_following_links(old_entry)) return false;
  // rename would overwrite an existing new entry, so in that case the old one is removed instead
  // and the new one keeps its content.
  const int rc =
      exists_following_links(new_entry) ? ::unlink(old_entry.c_str()) : ::rename(old_entry.c_str(), new_entry.c_str());
  if (rc == 0) return true;
  log::warn(kLog, "desktop_entry: autostart migration failed: {}", std::strerror(errno));
  return std::nullopt;
}

// True when a file changed; a failed write stops the step, whose changes then do not count.
bool migrate_mime_defaults(const fs::path& config_home, const fs::path& data_home) {
  bool changed = false;
  for (const fs::path& list : {config_home / "mimeapps.list", data_home / "applications/mimeapps.list"}) {
    const auto text = read_text(list);
    // A list that is missing, unreadable or not valid UTF-8 is left as it is, and the other list
    // is still tried.
    if (!text || !base::is_valid_utf8(*text)) continue;
    const auto migrated = migrate_mimeapps_text(*text);
    if (!migrated) continue;
    if (auto written = replace_file_keeping_mode(list, *migrated); !written) {
      log::warn(kLog, "desktop_entry: mime default migration failed: {}", written.error().full());
      return false;
    }
    changed = true;
  }
  return changed;
}

// True only when the entry was written, which is what makes the caller refresh the desktop's
// records.
bool install_appimage_entry(const fs::path& data_home, std::string_view appimage) {
  const auto content = desktop_entry_content(appimage);
  if (!content) {
    log::warn(kLog, "desktop_entry: could not install entry: {}", content.error().full());
    return false;
  }
  const fs::path entry = data_home / "applications" / kEntryName;
  // A missing file reads as an empty optional, which equals no string, so it is written. An
  // identical entry is left alone, and an ordinary later start then has nothing to refresh.
  if (read_text(entry) == *content) return false;
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  // A directory error takes the place of the write's status, so both failures share the one
  // warning below.
  Status written = ec ? Status(Error(ec.message())) : replace_file_keeping_mode(entry, *content);
  if (!written) {
    log::warn(kLog, "desktop_entry: could not install entry: {}", written.error().full());
    return false;
  }
  return true;
}

// The desktop's own tools: their failures change nothing we can mend, so they pass silently.
void run_quietly(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto command = process::clean_child_env(program);
  command.args = std::move(args);
  (void)process::run_child_output(std::move(command), limit);
}

}  // namespace

// For k=Quenzar.desktop;other.desktop;com.quenzar.desktop.desktop; the first item is renamed and
// kept, the later copy of the new name is dropped, and the empty last item keeps the closing
// separator: k=com.quenzar.desktop.desktop;other.desktop;
std::optional<std::string> migrate_mimeapps_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto items = split(line.substr(eq + 1), ';');
  bool found = false;
  // Items must match exactly, so one with surrounding spaces is not renamed. A line without the
  // old name is left alone even if it repeats the new one.
  for (auto item : items) found = found || item == kOldEntryName;
  if (!found) return std::nullopt;
  std::string out(line.substr(0, eq + 1));
  // Tracks the first item by a flag because the output already holds the key and "=", so its being
  // empty could not tell.
  bool kept_new = false, first = true;
  for (auto item : items) {
    if (item == kOldEntryName) item = kEntryName;
    if (item == kEntryName) {
      if (kept_new) continue;
      kept_new = true;
    }
    if (!first) out += ';';
    out += item;
    first = false;
  }
  return out;
}

// Section headers are not interpreted, so lines of every section are migrated alike. Unmatched
// lines are copied unchanged, and the text ends with a newline only if it did before.
std::optional<std::string> migrate_mimeapps_text(std::string_view text) {
  const bool final_newline = text.ends_with('\n');
  if (final_newline) text.remove_suffix(1);
  std::string out;
  bool changed = false, first = true;
  for (auto line : split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    if (auto migrated = migrate_mimeapps_line(line)) {
      out += *migrated;
      changed = true;
    } else {
      out += line;
    }
  }
  if (!changed) return std::nullopt;
  if (final_newline) out += '\n';
  return out;
}

// %U stands outside the quoted path, so the launcher replaces it with the URLs being opened; that
// is how a clicked link reaches the program.
Result<std::string> desktop_entry_content(std::string_view appimage) {
  QZ_TRY(std::string exec, base::desktop_exec_word(appimage));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quenzar\nComment=Quenzar HUD Overlay\nExec={} %U\nIcon=quenzar-hud\n"
      "Terminal=false\nStartupWMClass=quenzar-hud\nCategories=Office;\nMimeType={};\n",
      exec, kSchemeType);
}

Status replace_file_keeping_mode(const fs::path& path, std::string_view content) {
  struct stat st {};
  // The mask drops the file type bits: a mode of 0100600 gives 0600. A file that does not exist
  // yet gets 0644. stat follows links, so the mode is that of the file actually replaced.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return base::write_file_atomically(path, content, {.mode = mode, .follow_link = true});
}

// Does nothing unless both base directories are known. The two migrations run for any kind of
// install, the application entry only for an AppImage run.
void install_desktop_entry(const DesktopEntryPrograms& programs) {
  const auto config_home = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  const auto data_home = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!config_home || !data_home) return;

  bool changed = migrate_autostart(*config_home).value_or(false);
  // Each step stands left of the ||, so it runs even when an earlier one already reported a
  // change; the other way round it would be skipped.
  changed = migrate_mime_defaults(*config_home, *data_home) || changed;
  if (auto appimage = process::own_appimage()) changed = install_appimage_entry(*data_home, *appimage) || changed;
  if (!changed) return;
  // The database is refreshed first, so the new entry's scheme is indexed before that entry is
  // made the default.
  run_quietly(programs.update_database, {(*data_home / "applications").string()}, programs.limit);
  run_quietly(programs.xdg_mime, {"default", kEntryName, kSchemeType}, programs.limit);
}

}  // namespace quenzar::integration
