// The app module: what the program is.
//   version, name, identifier -> the program's version, product name and identifier
//   toolkit_version -> the version of WebKitGTK, the web view this framework is built on
//   bundle_type -> "appimage" on an AppImage run (process::own_appimage), "deb" when the
//                  executable belongs to an installed Debian package, else null (a build run in
//                  place)
//   supports_multiple_windows -> true
//   default_window_icon -> rid of the windows' icon as an image, or null
//   register_listener / remove_listener: the application events these name (a mobile back
//                  button and the like) have no counterpart on Linux, and say so
#include "platform/webview/modules/image.hpp"
#include "platform/webview/modules/resources.hpp"

#include "platform/process/child_env.hpp"
#include "platform/process/launch_line.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace quenzar::fw::modules {

namespace {

using namespace std::chrono_literals;

void version(App& app, ModuleInvoke, Reply reply) { reply.resolve(app.settings().version); }
void name(App& app, ModuleInvoke, Reply reply) { reply.resolve(app.settings().product_name); }
void identifier(App& app, ModuleInvoke, Reply reply) { reply.resolve(app.settings().identifier); }
void supports_multiple_windows(App&, ModuleInvoke, Reply reply) { reply.resolve(true); }

void toolkit_version(App&, ModuleInvoke, Reply reply) {
  reply.resolve(
      fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
}

json package_kind() {
  if (process::own_appimage()) return "appimage";
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::exists("/var/lib/dpkg/status", ec)) return nullptr;
  auto command = process::clean_child_env("dpkg-query");
  command.args = {"--search", exe.string()};
  command.err = process::Stdio::Null;
  const auto owner = process::run_child_output(std::move(command), 5000ms);
  return owner && owner->exit.success() ? json("deb") : json(nullptr);
}

void bundle_type(App& app, ModuleInvoke, Reply reply) { answer_from_pool(app, reply, package_kind); }

void default_window_icon(App& app, ModuleInvoke call, Reply reply) {
  const auto& icon = app.settings().default_window_icon;
  if (!icon) return reply.resolve(nullptr);
  auto room = resources(app).reserve(call.window_label, icon->rgba.size(), "the image");
  reply.resolve(resources(app).add(call.window_label, call.page, std::make_shared<const ImageData>(*icon), room));
}

void register_listener(App&, ModuleInvoke call, Reply) {
  const Args args(call);
  unsupported(fmt::format("the application event \"{}\"", args.text("event")));
}

void remove_listener(App&, ModuleInvoke call, Reply) {
  const Args args(call);
  fail(fmt::format("no listener of the application event \"{}\" is registered", args.text("event")));
}

constexpr Command kCommands[] = {
    {"bundle_type", bundle_type},
    {"default_window_icon", default_window_icon},
    {"identifier", identifier},
    {"name", name},
    {"register_listener", register_listener},
    {"remove_listener", remove_listener},
    {"supports_multiple_windows", supports_multiple_windows},
    {"toolkit_version", toolkit_version},
    {"version", version},
};

}  // namespace

extern const Module kAppModule{"app", kCommands};

}  // namespace quenzar::fw::modules
