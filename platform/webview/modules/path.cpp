// The path module: base folders and path arithmetic (nothing is looked up on the disk).
//   resolve_directory {directory: "Download" | "AppData" | ..., path?: relative} -> path
//   resolve {paths: [..]} (from the working folder)   normalize {path}   join {paths: [..]}
//   dirname {path}   basename {path, ext?}   extname {path} (without its dot)   is_absolute {path}
#include "platform/base/gcc_false_warnings.hpp"
#include "platform/webview/modules/base_dirs.hpp"
#include "platform/webview/modules/path_text.hpp"

#include <unistd.h>

#include <climits>

namespace quenzar::fw::modules {

namespace {

// Answers path commands by pure text work on the arguments, with the arithmetic itself left to the
// path_text functions. Handlers reply at once and share no state. Only two read anything beyond
// their arguments: resolve_directory uses the app's base folders, and resolve the working folder.
// Where a helper returns no value, the handler fails with a message that quotes the path.
void resolve_directory(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  std::string dir = base_directory(args.text("directory"), app.paths(), app.settings().identifier);
  const auto path = args.optional_text("path");
  if (path && path->starts_with('/')) args.refuse("path", "must be relative to the folder");
  // An absent or empty path returns the base folder as it is; otherwise the joined path is
  // normalized.
  reply.resolve(path && !path->empty() ? join_paths({dir, *path}) : dir);
}

void resolve(App&, ModuleInvoke call, Reply reply) {
  const Args args(call);
  char cwd[PATH_MAX];
  // The folder is read anew on each call, so a changed working folder takes effect.
  if (!::getcwd(cwd, sizeof cwd)) fail("the working folder cannot be read");
  reply.resolve(resolve_paths(args.texts("paths"), cwd));
}

void normalize(App&, ModuleInvoke call, Reply reply) { reply.resolve(normalize_path(Args(call).text("path"))); }
void join(App&, ModuleInvoke call, Reply reply) { reply.resolve(join_paths(Args(call).texts("paths"))); }
void is_absolute(App&, ModuleInvoke call, Reply reply) { reply.resolve(Args(call).text("path").starts_with('/')); }

void dirname(App&, ModuleInvoke call, Reply reply) {
  const std::string path = Args(call).text("path");
  const auto dir = path_dirname(path);
  // Only the root has no parent; a bare name gives ".". The dereference below relies on fail not
  // returning.
  if (!dir) fail("\"" + path + "\" has no parent folder");
  reply.resolve(*dir);
}

void basename(App&, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const std::string path = args.text("path");
  std::string ext = args.optional_text("ext").value_or("");
  // Accepts the extension with or without its dot: "txt" becomes ".txt", so "notes.txt" gives
  // "notes" and not "notes.".
  QUENZAR_GCC_FALSE_RESTRICT_BEGIN
  if (!ext.empty() && !ext.starts_with('.')) ext.insert(0, ".");
  QUENZAR_GCC_FALSE_WARNING_END
  const auto name = path_basename(path, ext);
  if (!name) fail("\"" + path + "\" has no last name");
  reply.resolve(*name);
}

void extname(App&, ModuleInvoke call, Reply reply) {
  const std::string path = Args(call).text("path");
  const auto ext = path_extname(path);
  // Also reached for names like ".profile" or "notes.", which path_extname counts as having no
  // extension.
  if (!ext) fail("\"" + path + "\" has no extension");
  reply.resolve(*ext);
}

constexpr Command kCommands[] = {
    {"basename", basename}, {"dirname", dirname},     {"extname", extname}, {"is_absolute", is_absolute},
    {"join", join},         {"normalize", normalize}, {"resolve", resolve}, {"resolve_directory", resolve_directory},
};

}  // namespace

extern const Module kPathModule{"path", kCommands};

}  // namespace quenzar::fw::modules
