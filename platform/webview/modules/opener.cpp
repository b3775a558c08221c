// The opener module: URLs and files go to the desktop's default program, and only when the
// command's scope allows them; the checked URL or the checked real path is what is handed on
// (the framework confines the paths before a handler runs, module_commands.hpp).
//   open_url {url} -> null          (refused: "Not allowed to open url <url>")
//   open_path {path} -> null        (refused: "Not allowed to open path <path>")
//   reveal_item_in_dir {paths: [..]} -> null: the file manager shows the files
//                       (org.freedesktop.FileManager1, else the first file's folder is opened)
// A program chosen by the page ("with") is refused: it would let a page run any program.
#include "platform/webview/modules/launch.hpp"
#include "platform/webview/modules/module_support.hpp"
#include "platform/webview/modules/session_bus.hpp"

#include "platform/webview/scoped_paths.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

namespace quenzar::fw::modules {

namespace {

void refuse_chosen_program(const Args& args) {
  if (args.has("with")) args.refuse("with", "is not offered: files and links open with the desktop's default program");
}

// A URL with a scheme and no blank or control character: what reaches xdg-open is one word.
bool plain_url(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return g_uri_peek_scheme(url.c_str()) != nullptr;
}

// The path as the framework's scope check resolved it (a refused one never reaches a handler);
// refused when the location no longer opens beneath its folder without links (it changed after
// the check, or it is a link).
std::string checked_path(const ConfinedFile& file) {
  const int fd = open_beneath(file.path, O_PATH);
  if (fd < 0) fail("Not allowed to open path " + file.requested + ": it changed after it was checked");
  ::close(fd);
  return file.path.full();
}

void open_url(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  refuse_chosen_program(args);
  std::string url = args.text("url");
  if (!plain_url(url) || !url_in_scope(call.scopes, url)) fail("Not allowed to open url " + url);
  open_with_default_program(app, reply, std::move(url));
}

void open_path(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  refuse_chosen_program(args);
  open_with_default_program(app, reply, checked_path(file_arg(call, args, "path")));
}

struct RevealCall {
  App* app;
  Reply reply;
  std::string folder;  // opened when no file manager answers
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
    g_variant_unref(answer);
    return call->reply.resolve(nullptr);
  }
  g_error_free(error);
  open_with_default_program(*call->app, call->reply, call->folder);
}

void reveal_item_in_dir(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  // The framework confined "paths" (each "/paths/<n>") or the one "path".
  std::vector<const ConfinedFile*> files;
  for (const ConfinedFile& file : call.files)
    if (file.pointer.starts_with("/paths/")) files.push_back(&file);
  if (files.empty() && args.has("paths")) args.refuse("paths", "must be a list of strings");
  if (files.empty()) files.push_back(&file_arg(call, args, "path"));
  std::vector<std::string> file_uris;  // every file checked before anything is built
  std::string first_folder;
  for (const ConfinedFile* file : files) {
    const std::string real = checked_path(*file);
    if (first_folder.empty()) first_folder = real.substr(0, std::max<std::size_t>(real.rfind('/'), 1));
    gchar* uri = g_filename_to_uri(real.c_str(), nullptr, nullptr);
    if (!uri) fail("Not allowed to open path " + file->requested);
    file_uris.emplace_back(uri);
    g_free(uri);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& uri : file_uris) g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* parameters = g_variant_ref_sink(g_variant_new("(ass)", &uris, ""));
  with_session_bus([&app, reply, parameters, first_folder](GDBusConnection* bus, const std::string&) {
    if (!bus) {
      g_variant_unref(parameters);
      return open_with_default_program(app, reply, first_folder);
    }
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kBusCallTimeoutMs, nullptr, on_shown, new RevealCall{&app, reply, first_folder});
    g_variant_unref(parameters);
  });
}

constexpr Command kCommands[] = {
    {"open_path", open_path}, {"open_url", open_url}, {"reveal_item_in_dir", reveal_item_in_dir}};

}  // namespace

extern const Module kOpenerModule{"opener", kCommands};

}  // namespace quenzar::fw::modules
