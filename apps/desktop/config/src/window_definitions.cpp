// The program's four windows: the main window and the three overlays (hud, pill, notification),
// in the order they are created.
#include "apps/desktop/config/build_app_context.hpp"

namespace quenzar::config {
namespace {

// Overlays: borderless, transparent, above other windows, out of the taskbar and pager, and
// hidden until the program places them. They keep the framework's default title.
fw::WindowDefinition overlay(std::string label, double width, double height) {
  fw::WindowDefinition w;
  w.label = label;
  w.url = "/?window=" + label;
  w.width = width;
  w.height = height;
  w.visible = false;
  w.focused = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  return w;
}

}  // namespace

std::vector<fw::WindowDefinition> window_definitions() {
  std::vector<fw::WindowDefinition> windows;
  windows.reserve(4);

  fw::WindowDefinition hud = overlay("hud", 420, 540);
  hud.min_width = 420;
  hud.min_height = 480;
  hud.max_width = 540;
  hud.max_height = 720;
  windows.push_back(std::move(hud));

  fw::WindowDefinition pill = overlay("pill", 52, 92);
  pill.resizable = false;
  windows.push_back(std::move(pill));

  fw::WindowDefinition notification = overlay("notification", 420, 320);
  notification.resizable = false;
  windows.push_back(std::move(notification));

  fw::WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quenzar";
  main.width = 1280;
  main.height = 832;
  main.min_width = 960;
  main.min_height = 640;
  main.centered = true;
  windows.push_back(std::move(main));

  return windows;
}

}  // namespace quenzar::config
