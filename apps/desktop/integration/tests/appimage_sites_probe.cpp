// Test helper: what each place that asks whether this is an AppImage run makes of this process and
// its environment. Writes the desktop entry with the given recording fakes for its two programs,
// then prints one JSON object: the running executable, the deep-link registration's program (null:
// nothing registered), the GNOME keybinding's launch prefix, the autostart entry's program and the
// file a self-update would replace (null: a system package).
// Usage: appimage_sites_probe <fake update-desktop-database> <fake xdg-mime> <app data dir>
#include "apps/desktop/integration/appimage_deep_link.hpp"
#include "apps/desktop/integration/autostart.hpp"
#include "apps/desktop/integration/desktop_entry.hpp"
#include "platform/process/launch_line.hpp"
#include "platform/update/updater.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  using namespace quenzar;
  if (argc != 4) return 2;
  integration::install_desktop_entry({argv[1], argv[2]});
  const auto registration = integration::this_runs_registration({"quenzar"}, "Quenzar", argv[3]);
  const auto prefix = process::own_launch_prefix();
  if (!prefix) return 3;
  const auto installation = update::find_installation();
  if (!installation) {
    std::fprintf(stderr, "%s\n", installation.error().full().c_str());
    return 4;
  }
  const nlohmann::json out = {
      {"executable", std::filesystem::read_symlink("/proc/self/exe").string()},
      {"deep_link", registration ? nlohmann::json(registration->deep_link.exec_path) : nlohmann::json()},
      {"launch_prefix", *prefix},
      {"autostart", integration::autostart_program()},
      {"update_target", installation->kind == update::InstallationKind::AppImage
                            ? nlohmann::json(installation->path.string())
                            : nlohmann::json()},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
