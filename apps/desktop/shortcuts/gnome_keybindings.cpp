// Runs gsettings to read and write the program's GNOME custom keybindings, keeping the user's own
// entries, and checks that each write reads back as written.
#include "apps/desktop/shortcuts/gnome_keybindings.hpp"

#include "platform/base/text.hpp"
#include "platform/process/child_env.hpp"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace quenzar::shortcuts {

namespace {

// Text of a run that exited with success. Both fields are valid UTF-8, but only err is trimmed, so
// whoever parses out must drop its final newline first.
struct GsettingsOutput {
  std::string out;
  std::string err;  // warnings of a run that succeeded ("failed to commit changes to dconf")
};

// Replaces invalid bytes, so the tool's output can go into error texts and the GVariant parser.
// GLib allocates the result, hence g_free as the deleter; the returned string is a copy made
// before that runs.
std::string lossy(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())),
                                                  g_free);
  return valid.get();
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_whitespace(text)); }

// Failure to start the tool and a non-zero exit both come back as errors, so callers parse only
// the output of a successful run.
Result<GsettingsOutput> run_tool(const std::vector<std::string>& args, GsettingsLimits limits) {
  process::ChildCommand command = process::clean_child_env("gsettings");
  command.args = args;
  auto ran = process::run_child_output(std::move(command), limits.per_run);
  if (!ran) return ran.error();
  auto err = trimmed(lossy(ran->err));
  // The tool's own message is preferred. With silent standard error the text names the signal, as
  // in "gsettings ended by signal 9", or else the exit status, with -1 when neither is known.
  if (!ran->exit.success()) {
    if (!err.empty()) return Error(err);
    return Error(ran->exit.signal ? "gsettings ended by signal " + std::to_string(*ran->exit.signal)
                                  : "gsettings exited with status " + std::to_string(ran->exit.status.value_or(-1)));
  }
  return GsettingsOutput{lossy(ran->out), err};
}

// One value printed by `gsettings get`, parsed as GVariant text of `type`; nothing unless the
// whole text is exactly one value of that type.
GVariant* parse_printed(const std::string& text, const GVariantType* type, std::string* why) {
  GError* error = nullptr;
  // The printed value ends with a newline, and body must stay alive during the parse because the
  // parser gets pointers into it.
  std::string body = trimmed(text);
  // Without an end pointer the parser refuses anything after the value.
  GVariant* value = g_variant_parse(type, body.c_str(), body.c_str() + body.size(), nullptr, &error);
  if (!value) {
    *why = error->message;
    g_error_free(error);
    return nullptr;
  }
  return g_variant_ref_sink(value);
}

// The keybinding schema has no fixed path, so the tool needs "schema:path" to know which entry is
// meant.
std::string relocatable(std::string_view path) {
  return std::string(kCustomKeybindingSchema) + ":" + std::string(path);
}

// Writes the paths as a GVariant array, so a and b give ['a', 'b'] and no paths give []. Each path
// is quoted on its own, which keeps a quote inside a user's path from ending the string early.
std::string list_text(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += gvariant_quote(paths[i]);
  }
  return out + "]";
}

// The keys of one keybinding as stored (one run: "<schema> <key> <GVariant text>" per line).
Result<std::map<std::string, std::string>> read_keybinding(const std::string& path, GsettingsLimits limits) {
  QZ_TRY(auto got, run_tool({"list-recursively", relocatable(path)}, limits));
  std::map<std::string, std::string> keys;
  std::size_t start = 0;
  while (start < got.out.size()) {
    std::size_t end = got.out.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands past the end and
    // the loop stops.
    if (end == std::string::npos) end = got.out.size();
    std::string line = got.out.substr(start, end - start);
    start = end + 1;
    // Only the first two spaces separate fields, since the value may hold spaces itself. For "s
    // name 'A b'" key_at is 1 and value_at is 6, so the key is the 4 characters from 2, "name",
    // and the value is 'A b' with its quotes. Lines with fewer than two spaces are skipped.
    std::size_t key_at = line.find(' ');
    std::size_t value_at = key_at == std::string::npos ? key_at : line.find(' ', key_at + 1);
    if (value_at == std::string::npos) continue;
    std::string why;
    GVariant* value = parse_printed(line.substr(value_at + 1), G_VARIANT_TYPE_STRING, &why);
    // One value that is not a string fails the whole read, so a comparison never runs on half-read
    // keys.
    if (!value) return Error("gsettings printed " + line + " with no string: " + why);
    keys[line.substr(key_at + 1, value_at - key_at - 1)] = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  return keys;
}

// A run that exits 0 may still have stored nothing (dconf unreachable): name what went missing and
// the tool's own warning when it printed one.
Error not_kept(std::string what, const std::string& warning) {
  // For example "the desktop settings did not keep name of <path>: <warning>"; without a warning
  // the text ends after what went missing.
  std::string text = "the desktop settings did not keep " + what;
  if (!warning.empty()) text += ": " + warning;
  return Error(text);
}

}  // namespace

// Returns standard output untrimmed and drops the warnings of a successful run;
// sync_gnome_shortcuts calls run_tool itself because it needs them.
Result<std::string> run_gsettings(const std::vector<std::string>& args, GsettingsLimits limits) {
  QZ_TRY(auto got, run_tool(args, limits));
  return std::move(got.out);
}

Result<std::vector<std::string>> read_gnome_shortcuts(GsettingsLimits limits) {
  QZ_TRY(auto got, run_tool({"get", std::string(kMediaKeysSchema), std::string(kCustomKeybindingsKey)}, limits));
  std::string why;
  // Parsing with the array type given accepts an empty list both as [] and in the annotated form
  // @as [].
  GVariant* list = parse_printed(got.out, G_VARIANT_TYPE_STRING_ARRAY, &why);
  if (!list) return Error("cannot read the custom keybindings list (" + trimmed(got.out) + "): " + why);
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  // The "&s" format lends a pointer into list, so each path is copied into paths before list is
  // released.
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&s", &path)) paths.emplace_back(path);
  g_variant_unref(list);
  return paths;
}

bool is_own_keybinding_path(std::string_view path) {
  // The length test makes sure the whole mark fits after the prefix. The bare prefix and mark with
  // no id behind them still count as own.
  return path.size() >= kKeybindingPathPrefix.size() + kOwnPathMark.size() && path.starts_with(kKeybindingPathPrefix) &&
         path.substr(kKeybindingPathPrefix.size(), kOwnPathMark.size()) == kOwnPathMark;
}

std::string own_keybinding_path(std::string_view id) {
  // Settings paths must end with a slash. The id "note" gives the prefix followed by
  // "quenzar-note/".
  return std::string(kKeybindingPathPrefix) + std::string(kOwnPathMark) + std::string(id) + "/";
}

// Backslash and single quote are the two characters escaped, so it's becomes 'it\'s'. Without the
// backslash case, a command holding \n would read back as a line break.
std::string gvariant_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

// Works in four steps: read the list, write the entries and then the list, reset stale entries,
// read everything back. The first failing run ends it and leaves earlier writes in place.
Status sync_gnome_shortcuts(const std::vector<GnomeKeybinding>& entries, GsettingsLimits limits) {
  QZ_TRY(auto current, read_gnome_shortcuts(limits));
  std::vector<std::string> list;
  for (const auto& path : current)
    if (!is_own_keybinding_path(path)) list.push_back(path);
  for (const auto& e : entries) list.push_back(own_keybinding_path(e.id));
  // Stale paths are own ones listed now but absent from the new list. With user, quenzar-note and
  // quenzar-record stored and only note wanted, the list becomes user, quenzar-note, and
  // quenzar-record is stale.
  std::vector<std::string> stale;
  for (const auto& path : current)
    if (is_own_keybinding_path(path) && std::find(list.begin(), list.end(), path) == list.end()) stale.push_back(path);

  const std::string media_keys(kMediaKeysSchema), list_key(kCustomKeybindingsKey);
  std::string warning;
  // A warning does not stop the sync, because the run exited with success. The latest one is kept
  // to explain a later read-back mismatch.
  auto run = [&](std::vector<std::string> args) -> Status {
    QZ_TRY(auto got, run_tool(args, limits));
    if (!got.err.empty()) warning = got.err;
    return Ok{};
  };
  // An entry's keys are written before the list names its path, so a newly listed path already has
  // its name, command and binding.
  for (const auto& e : entries) {
    auto schema = relocatable(own_keybinding_path(e.id));
    QZ_CHECK(run({"set", schema, "name", gvariant_quote(e.name)}));
    QZ_CHECK(run({"set", schema, "command", gvariant_quote(e.command)}));
    QZ_CHECK(run({"set", schema, "binding", gvariant_quote(e.binding)}));
  }
  QZ_CHECK(run({"set", media_keys, list_key, list_text(list)}));
  // Reset only after the list has dropped these paths, so no listed entry loses its keys.
  for (const auto& path : stale) QZ_CHECK(run({"reset-recursively", relocatable(path)}));

  QZ_TRY(auto stored, read_gnome_shortcuts(limits));
  // The comparison includes order, so a change made by another program between the write and this
  // read is also reported as not kept.
  if (stored != list) return not_kept(list_key + " as " + list_text(list), warning);
  for (const auto& e : entries) {
    // A key the tool did not print reads as an empty string through the map, and so fails against
    // any non-empty wanted value.
    QZ_TRY(auto keys, read_keybinding(own_keybinding_path(e.id), limits));
    for (const auto& [key, want] : {std::pair{"name", &e.name}, {"command", &e.command}, {"binding", &e.binding}})
      if (keys[key] != *want) return not_kept(std::string(key) + " of " + own_keybinding_path(e.id), warning);
  }
  return Ok{};
}

}  // namespace quenzar::shortcuts
