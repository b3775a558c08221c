// What `gsettings` prints, as the GNOME keybindings read it: the shared custom-keybindings list
// (`get`) and one keybinding's keys (`list-recursively`). A fake tool first on PATH prints the
// input's texts and keeps the list the program writes (as the real store would), so both readers
// see any bytes. Checked: no text is a fault; a list read is UTF-8 and, quoted the program's way,
// parses back to itself; any UTF-8 text quoted the program's way parses back to itself; and a
// sync counts as done only when the keybinding's printed keys name each of its three keys.
// One process per tool run: a slow target by nature.
#include "fuzz/check.hpp"
#include "fuzz/temp_dir.hpp"

#include "apps/desktop/shortcuts/gnome_keybindings.hpp"
#include "platform/base/text.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace quenzar;
using namespace quenzar::shortcuts;

// A tool that prints get.out and list.out, keeps a `set` of the list in get.out and accepts the rest.
constexpr const char* kFakeTool = R"(#!/bin/sh
d=${0%/*}
case "$1" in
  get) exec cat "$d/get.out" ;;
  list-recursively) exec cat "$d/list.out" ;;
  set) if [ "$3" = custom-keybindings ]; then printf '%s\n' "$4" > "$d/get.out"; fi ;;
esac
exit 0
)";

struct Setup {
  fuzz::TempDir dir{"fuzz-gsettings"};
  Setup() {
    std::ofstream(dir.path / "gsettings") << kFakeTool;
    ::chmod((dir.path / "gsettings").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir.path.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  void print(const char* name, std::string_view text) const {
    std::ofstream(dir.path / name, std::ios::binary) << text;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// `text` quoted the program's way, parsed as GVariant text of `type`; nothing when it does not parse.
GVariant* parse(const std::string& text, const GVariantType* type) {
  GVariant* v = g_variant_parse(type, text.c_str(), text.c_str() + text.size(), nullptr, nullptr);
  return v ? g_variant_ref_sink(v) : nullptr;
}

void check_quoting(const std::string& text) {
  if (!base::is_valid_utf8(text) || text.find('\0') != std::string::npos) return;
  GVariant* v = parse(gvariant_quote(text), G_VARIANT_TYPE_STRING);
  FUZZ_CHECK(v, "{:?} quoted as {:?} does not parse", text, gvariant_quote(text));
  FUZZ_CHECK(g_variant_get_string(v, nullptr) == text, "{:?} quoted reads back as {:?}", text,
             g_variant_get_string(v, nullptr));
  g_variant_unref(v);
}

void check_list(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    FUZZ_CHECK(base::is_valid_utf8(paths[i]), "a listed path that is not UTF-8: {:?}", paths[i]);
    text += (i ? ", " : "") + gvariant_quote(paths[i]);
  }
  text += "]";
  GVariant* v = parse(paths.empty() ? "@as []" : text, G_VARIANT_TYPE_STRING_ARRAY);
  FUZZ_CHECK(v, "the list read back does not parse when quoted again: {:?}", text);
  gsize n = 0;
  const gchar** again = g_variant_get_strv(v, &n);
  FUZZ_CHECK(n == paths.size(), "{} paths read, {} after quoting", paths.size(), n);
  for (gsize i = 0; i < n; ++i) FUZZ_CHECK(paths[i] == again[i], "{:?} quoted reads as {:?}", paths[i], again[i]);
  g_free(again);
  g_variant_unref(v);
}

// True when some printed line "<schema> <key> <value>" names `key`.
bool names_key(std::string_view printed, std::string_view key) {
  std::istringstream lines{std::string(printed)};
  for (std::string line; std::getline(lines, line);) {
    const auto a = line.find(' ');
    if (a == std::string::npos) continue;
    const auto b = line.find(' ', a + 1);
    if (b != std::string::npos && std::string_view(line).substr(a + 1, b - a - 1) == key) return true;
  }
  return false;
}

}  // namespace

QZ_FUZZ_SET_UP(setup())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // what `get` prints, what `list-recursively` prints, a text (quoted, and the keybinding's name)
  const auto f = fuzz::fields(fuzz::as_text(data, size), 3);
  const std::string name(f[2]);
  check_quoting(name);

  const Setup& s = setup();
  s.print("get.out", f[0]);
  auto list = read_gnome_shortcuts();
  if (!list) return 0;
  check_list(*list);
  // A sync runs the tool six times or more: only for inputs that give the keybinding's keys.
  if (f[1].empty()) return 0;

  s.print("get.out", f[0]);
  s.print("list.out", f[1]);
  const GnomeKeybinding entry{"note", name, "q --global-shortcut=note", "<Control>n"};
  if (auto synced = sync_gnome_shortcuts({entry}))
    for (const char* key : {"name", "command", "binding"})
      FUZZ_CHECK(names_key(f[1], key), "a sync done though the printed keys name no {}", key);
  return 0;
}
