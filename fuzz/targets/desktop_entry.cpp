// Desktop entries: the application entry for any AppImage path is refused only for a path no entry
// can name (a line break, a %, another control character), and otherwise holds its fixed lines,
// with an Exec= that the key file, the shell-like splitting and the launcher's field codes (as
// GLib reads them) turn back into exactly that path and %U;
// and the default-application records migrate once: the old entry name is gone from every line
// that named it, the new name is there once, and nothing else in the file changes.
#include "fuzz/check.hpp"

#include "apps/desktop/integration/desktop_entry.hpp"
#include "platform/base/text.hpp"

#include <glib.h>

#include <vector>

namespace {

using namespace quenzar;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// The launcher's argument vector: "%%" a literal %, another %<c> a field code kept as "%<c>" only
// when it is a whole word; nothing when a code sits inside a word or the line cannot be read.
std::optional<std::vector<std::string>> launched(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  gchar* exec = nullptr;
  gchar** argv = nullptr;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr) &&
      (exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) != nullptr &&
      g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
    out.emplace();
    for (gchar** a = argv; *a != nullptr; ++a) {
      const std::string_view w(*a);
      std::string word;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] != '%') {
          word += w[i];
        } else if (i + 1 < w.size() && w[i + 1] == '%') {
          word += '%';
          ++i;
        } else if (w.size() == 2) {
          word = std::string(w);
          break;
        } else {
          out.reset();
          break;
        }
      }
      if (!out) break;
      out->push_back(word);
    }
  }
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // an AppImage path, then the text of a mimeapps.list
  const auto f = fuzz::fields(fuzz::as_text(data, size), 2);
  const std::string path(f[0]);

  const auto entry = integration::desktop_entry_content(path);
  bool unnameable = path.find('%') != std::string::npos;
  for (const char c : path) unnameable = unnameable || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  FUZZ_CHECK(entry.ok() != unnameable, "{:?} {}", path, entry ? "accepted" : "refused");
  if (entry) {
    const auto entry_lines = lines(*entry);
    FUZZ_CHECK(entry_lines.size() == 11 && entry_lines[4].starts_with("Exec=") && entry_lines.back().empty(),
               "the entry for {:?} has other lines: {:?}", path, *entry);
    // A key file is UTF-8 text and a path never holds a NUL.
    if (base::is_valid_utf8(path) && path.find('\0') == std::string::npos) {
      const auto argv = launched(*entry);
      FUZZ_CHECK(argv && *argv == (std::vector<std::string>{path, "%U"}), "the launcher does not run {:?} from {:?}",
                 path, *entry);
    }
  }

  const auto text = f[1];
  const auto migrated = integration::migrate_mimeapps_text(text);
  const auto before = lines(text);
  bool names_old = false;
  for (const auto line : before) names_old = names_old || integration::migrate_mimeapps_line(line).has_value();
  FUZZ_CHECK(migrated.has_value() == names_old, "migrated {} where a line names the old entry: {}",
             migrated.has_value(), names_old);
  if (!migrated) return 0;
  FUZZ_CHECK(!integration::migrate_mimeapps_text(*migrated), "a second migration changed {:?}", *migrated);
  const auto after = lines(*migrated);
  FUZZ_CHECK(after.size() == before.size(), "{} lines became {}", before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto line = integration::migrate_mimeapps_line(before[i]);
    if (!line) {
      FUZZ_CHECK(after[i] == before[i], "line {:?} changed", std::string(before[i]));
      continue;
    }
    const auto eq = before[i].find('=');
    FUZZ_CHECK(after[i].substr(0, eq + 1) == before[i].substr(0, eq + 1), "the key of {:?} changed",
               std::string(before[i]));
    std::size_t new_names = 0;
    std::string_view items = after[i].substr(eq + 1);
    for (;;) {
      const auto end = items.find(';');
      const auto item = items.substr(0, end);
      FUZZ_CHECK(item != integration::kOldEntryName, "the old name stayed in {:?}", std::string(after[i]));
      new_names += item == integration::kEntryName;
      if (end == std::string_view::npos) break;
      items.remove_prefix(end + 1);
    }
    FUZZ_CHECK(new_names == 1, "the new name {} times in {:?}", new_names, std::string(after[i]));
  }
  return 0;
}
