// The dialog module through the real bridge: file and message dialogs answered as a user would
// answer them, and their argument errors.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace quenzar::fw::testing {
namespace {

TEST(DialogModule, AnsweredByTheUser) {
  write_text(fs::path(getenv("HOME")) / "Downloads/pick.txt", "x");
  struct Case {
    const char* name;
    json args;
    int response;
    json answer;
  } messages[] = {
      {"yes", {{"message", "Keep the recording?"}, {"buttons", "YesNo"}}, GTK_RESPONSE_YES, "Yes"},
      {"closed", {{"message", "Keep the recording?"}, {"buttons", "YesNoCancel"}}, GTK_RESPONSE_DELETE_EVENT, "Cancel"},
      {"labels",
       {{"message", "Stop?"}, {"kind", "warning"}, {"buttons", {{"ok", "Stop now"}, {"cancel", "Go on"}}}},
       GTK_RESPONSE_OK,
       "Stop now"},
  };
  for (const auto& m : messages) {
    const int id = start_calls("main", {{"plugin:dialog|message", m.args}});
    // While the dialog waits for the user, the program answers other calls.
    EXPECT_TRUE(matches(ok("Probe"), calls("hud", {{"plugin:app|name", json::object()}})[0])) << m.name;
    EXPECT_TRUE(answer_dialog([&](GtkWidget* dialog) {
      if (!GTK_IS_MESSAGE_DIALOG(dialog)) return false;
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), rig_app().window("main"));
      gtk_dialog_response(GTK_DIALOG(dialog), m.response);
      return true;
    })) << m.name;
    EXPECT_EQ(results_of(id), (json{{{"ok", m.answer}}})) << m.name;
  }
  // A file chosen in the file dialog, and a cancelled save.
  const int open = start_calls(
      "main", {{"plugin:dialog|open",
                {{"options", {{"multiple", true}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}}});
  // The chooser takes the file once its folder has loaded; only then is the choice accepted.
  EXPECT_TRUE(answer_dialog([](GtkWidget* dialog) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return false;
    const std::string file = std::string(getenv("HOME")) + "/Downloads/pick.txt";
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = chosen && file == chosen;
    g_free(chosen);
    if (!ready) {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
      return false;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  }));
  EXPECT_EQ(results_of(open), (json{{{"ok", {std::string(getenv("HOME")) + "/Downloads/pick.txt"}}}}));
  const int save = start_calls("main", {{"plugin:dialog|save", {{"options", {{"defaultPath", "capture.wav"}}}}}});
  EXPECT_TRUE(answer_dialog([](GtkWidget* dialog) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return false;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  }));
  EXPECT_EQ(results_of(save), (json{{{"ok", nullptr}}}));
  run_table({
      {"main", "dialog|message", {{"message", "x"}, {"kind", "fatal"}}, err("argument kind must be")},
      {"main", "dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}, err("argument buttons must be")},
      {"main",
       "dialog|open",
       {{"options", {{"filters", {{{"name", "x"}, {"extensions", {"../x"}}}}}}}},
       err("must be plain extensions")},
      {"pill", "dialog|message", {{"message", "x"}}, refused("plugin:dialog|message")},
  });
}

}  // namespace
}  // namespace quenzar::fw::testing
