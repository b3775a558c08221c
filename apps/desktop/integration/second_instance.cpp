// Handles a later launch on the main thread: a shortcut event, or the main window brought forward
// and a deep link passed on.
#include "apps/desktop/integration/second_instance.hpp"

#include "apps/desktop/integration/launch_args.hpp"

#include <gtk/gtk.h>

namespace quenzar::integration {

void on_second_instance(fw::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  auto launch = read_second_launch(args);
  if (auto* shortcut = std::get_if<ShortcutActivation>(&launch)) {
    app.emit("global-shortcut:activated", shortcut->id);
    return;
  }
  const auto& forward = std::get<BringForward>(launch);
  if (GtkWindow* main = app.window("main")) {
    gtk_window_deiconify(main);
    gtk_widget_show(GTK_WIDGET(main));
    gtk_window_present(main);
  }
  if (forward.deep_link) app.emit("deep-link-received", *forward.deep_link);
}

}  // namespace quenzar::integration
