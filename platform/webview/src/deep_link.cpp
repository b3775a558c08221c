// Registers a desktop handler entry for each deep-link scheme: the entry written atomically, the
// desktop database refreshed and xdg-mime's default set, each program with a time limit.
#include "platform/webview/deep_link.hpp"

#include "platform/base/atomic_file.hpp"
#include "platform/base/desktop_exec.hpp"
#include "platform/base/read_file.hpp"
#include "platform/base/text.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child_env.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace quenzar::fw {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quenzar_fw::deep_link";

// Gives an empty path when the link cannot be read; the error_code overload keeps that from
// throwing.
fs::path running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// A closing line break adds no empty last line: "a\n\nb\n" gives "a", "" and "b". Putting a break
// after each line therefore restores such a text exactly.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The mime list with `type` added when it is not among its items.
std::string merged_mime_types(std::string_view value, const std::string& type) {
  // Items are compared whole, so a scheme that is the beginning of another is not taken for it.
  // "text/html" joined with "x-scheme-handler/q" gives "text/html;x-scheme-handler/q", and a list
  // that already has the item comes back unchanged.
  std::string out(value);
  std::size_t start = 0;
  while (start < value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    if (value.substr(start, end - start) == type) return out;
    start = end + 1;
  }
  if (!out.empty() && out.back() != ';') out += ';';
  return out + type;
}

// Tells two failures apart: a run that gave no result, which is also logged here, and a program
// that ended without success, whose error output goes into the message.
Status run_program(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto command = process::clean_child_env(program);
  command.args = std::move(args);
  command.in = process::Stdio::Null;
  auto ran = process::run_child_output(std::move(command), limit);
  if (!ran) {
    log::error(kLogTarget, "Failed to run OS command `{}`: {}", program, ran.error().full());
    return Error(fmt::format("{}: {}", program, ran.error().full()));
  }
  if (!ran->exit.success()) {
    // Error output may be any bytes, so it is made valid UTF-8 first. GLib returns a new string
    // that has to be freed, and that happens only after the message has been formatted from it.
    gchar* valid = g_utf8_make_valid(ran->err.data(), static_cast<gssize>(ran->err.size()));
    Error e(fmt::format("{} failed: {}", program, base::trim_unicode_whitespace(valid)));
    g_free(valid);
    return e;
  }
  return Ok{};
}

}  // namespace

// For an executable named demo this gives demo-handler.desktop. If the executable's path cannot be
// read, the name is just "-handler.desktop".
std::string handler_entry_name() {
  const std::string name = running_executable().filename().string();
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  std::string out = fmt::format("{}-handler.desktop", valid);
  g_free(valid);
  return out;
}

Result<std::string> handler_entry_content(const DeepLinkRegistration& r, const std::string& scheme,
                                          const std::optional<std::string>& existing) {
  QZ_TRY(std::string exec, base::desktop_exec_word(r.exec_path, true));
  // The desktop launcher puts the opened link in place of %u.
  const std::string exec_line = "Exec=" + exec + " %u";
  const std::string mime = "x-scheme-handler/" + scheme;
  if (!existing) {
    std::string name = r.product_name.empty() ? r.entry_name : r.product_name;
    // Line breaks become spaces, because the rest of a broken name would be read as a line of its
    // own in the entry.
    for (char& c : name)
      if (c == '\n' || c == '\r') c = ' ';
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\n{}\nTerminal=false\nMimeType={}\nNoDisplay=true\n",
                       name, exec_line, mime);
  }
  // Keep what the entry holds; refresh the command and add the scheme to its types.
  std::string out;
  bool has_mime = false;
  // Lines other than Exec= and MimeType= are copied as they stand, so keys that a user or a
  // package added survive.
  for (const std::string& line : split_lines(*existing)) {
    if (line.starts_with("Exec=")) {
      out += exec_line;
    } else if (line.starts_with("MimeType=")) {
      has_mime = true;
      // The 9 is the length of "MimeType=".
      out += "MimeType=" + merged_mime_types(std::string_view(line).substr(9), mime);
    } else {
      out += line;
    }
    out += '\n';
  }
  if (!has_mime) out += "MimeType=" + mime + "\n";
  return out;
}

// Works through the schemes one at a time on the same entry file. Each round reads what the
// previous one wrote, so schemes a and b end up as "x-scheme-handler/a;x-scheme-handler/b". The
// entry has to be in place before the database is refreshed and the default is set, since both
// refer to it. A failure ends the loop, and schemes handled before it stay registered.
Status register_deep_link_schemes(const DeepLinkRegistration& r) {
  for (const std::string& scheme : r.schemes) {
    const fs::path entry = r.applications_dir / r.entry_name;
    std::error_code ec;
    fs::create_directories(r.applications_dir, ec);
    if (ec) return Error(fmt::format("cannot create {}: {}", r.applications_dir.string(), ec.message()));
    auto read = base::read_whole_file(entry);
    const auto existing = read ? std::optional<std::string>(std::move(*read)) : std::nullopt;
    QZ_TRY(std::string content, handler_entry_content(r, scheme, existing));
    // With no existing entry the comparison is always unequal and the file is written. Unchanged
    // content skips the write, yet both programs below still run.
    if (content != existing) QZ_CHECK(base::write_file_atomically(entry, content, {.mode = 0644}));
    QZ_CHECK(run_program(r.update_database, {r.applications_dir.string()}, r.limit));
    QZ_CHECK(run_program(r.xdg_mime, {"default", r.entry_name, "x-scheme-handler/" + scheme}, r.limit));
  }
  return Ok{};
}

}  // namespace quenzar::fw
