// Starts the program again after the main loop has ended: this AppImage when it is our own, else
// the running executable.
#include "platform/webview/src/app_impl.hpp"

#include "platform/log/log.hpp"
#include "platform/process/launch_line.hpp"

#include <filesystem>

namespace quenzar::fw {

// An AppImage's files vanish with the process that mounted them: a restart starts the AppImage
// itself. Only our own: an APPIMAGE inherited from another AppImage names that other program.
// Launch arguments are not repeated: a link or a shortcut was meant for the old run.
void start_again() {
  std::string program;
  if (auto appimage = process::own_appimage()) {
    program = std::move(*appimage);
  } else {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      log::error(kLog, "restart: cannot find the running program: {}", ec.message());
      return;
    }
  }
  gchar* argv[] = {program.data(), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    log::error(kLog, "restart: cannot start {}: {}", program, error->message);
    g_error_free(error);
  }
}

}  // namespace quenzar::fw
