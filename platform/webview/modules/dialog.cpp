// The dialog module: GTK message and file dialogs, modal to the calling window. They are shown
// asynchronously: the main loop runs on while the user decides, and the answer comes with the
// dialog's response.
//   message {message, title?, kind?: "info" | "warning" | "error",
//            buttons?: "Ok" | "OkCancel" | "YesNo" | "YesNoCancel" | {ok?, cancel?, yes?, no?}}
//       -> the text of the button pressed; closing the dialog counts as its cancelling button
//          ("Cancel", "No", or "Ok" when that is the only one)
//   open {options: {title?, multiple?, directory?, defaultPath?, filters?: [{name, extensions}]}}
//       -> null when cancelled, a path, or a list of paths with "multiple"
//   save {options: {title?, defaultPath?, filters?}} -> null or a path (overwriting is confirmed)
#include "platform/webview/modules/module_support.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace quenzar::fw::modules {

namespace {

// Turns page calls into GTK dialogs and sends the user's choice back through a Reply. A handler
// checks its arguments, shows the dialog and returns before there is an answer. What the answer
// needs travels in a heap object (MessageCall or FileCall) passed as the signal's data pointer;
// the response handler takes that object over, answers the page and gives up the dialog. A
// response id links a button to its text, while open and save share file_dialog and differ only in
// the action they pass.
struct Button {
  const char* name;  // "Ok", "Cancel", "Yes", "No"
  const char* key;   // its key in a labels object
  int response;
};
constexpr Button kOk{"Ok", "ok", GTK_RESPONSE_OK}, kCancel{"Cancel", "cancel", GTK_RESPONSE_CANCEL},
    kYes{"Yes", "yes", GTK_RESPONSE_YES}, kNo{"No", "no", GTK_RESPONSE_NO};

struct Choice {
  std::string text;
  int response;
};

struct MessageCall {
  Reply reply;
  std::vector<Choice> buttons;
  std::string on_close;  // the answer when the dialog is closed without a button
};

// An absent value gives a single Ok button, and a string picks one of four fixed sets. An object
// gives the page's own labels: {"yes": "Keep", "no": "Drop"} becomes "Keep" with GTK_RESPONSE_YES
// and "Drop" with GTK_RESPONSE_NO. The result holds at least one button, which message() relies
// on.
std::vector<Choice> buttons_arg(const Args& args) {
  const json* value = args.optional_value("buttons");
  if (!value) return {{kOk.name, kOk.response}};
  if (value->is_string()) {
    const std::string& name = value->get_ref<const std::string&>();
    std::vector<Button> set;
    if (name == "Ok")
      set = {kOk};
    else if (name == "OkCancel")
      set = {kOk, kCancel};
    else if (name == "YesNo")
      set = {kYes, kNo};
    else if (name == "YesNoCancel")
      set = {kYes, kNo, kCancel};
    else
      args.refuse("buttons", "must be \"Ok\", \"OkCancel\", \"YesNo\", \"YesNoCancel\" or an object of labels");
    std::vector<Choice> out;
    for (const Button& b : set) out.push_back({b.name, b.response});
    return out;
  }
  const Args labels = args.object("buttons");
  std::vector<Choice> out;
  // This order, not the object's, is the order the buttons are added in.
  for (const Button& b : {kYes, kNo, kOk, kCancel})
    if (auto label = labels.optional_text(b.key)) out.push_back({*label, b.response});
  if (out.empty()) args.refuse("buttons", "must label at least one of ok, cancel, yes and no");
  return out;
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  // Closing the window reports GTK_RESPONSE_DELETE_EVENT, which matches no button, so on_close
  // stays the answer.
  std::string answer = call->on_close;
  for (const Choice& c : call->buttons)
    if (c.response == response) answer = c.text;
  // GTK leaves a message dialog open after a response, so it has to be destroyed here.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->reply.resolve(answer);
}

void message(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const std::string text = args.text("message");
  const auto title = args.optional_text("title");
  const std::string kind = args.optional_text("kind").value_or("info");
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning")
    type = GTK_MESSAGE_WARNING;
  else if (kind == "error")
    type = GTK_MESSAGE_ERROR;
  else if (kind != "info")
    args.refuse("kind", "must be \"info\", \"warning\" or \"error\"");
  auto pending = std::make_unique<MessageCall>(MessageCall{reply, buttons_arg(args), {}});
  // Closing counts as the button that declines: cancel, else no, else the only one there is.
  for (int declining : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_NO, GTK_RESPONSE_OK})
    for (const Choice& c : pending->buttons)
      if (pending->on_close.empty() && c.response == declining) pending->on_close = c.text;
  // Reached when yes is the only label; buttons_arg never returns an empty list, so front()
  // exists.
  if (pending->on_close.empty()) pending->on_close = pending->buttons.front().text;

  GtkWindow* parent = app.window(call.window_label);
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  // The text goes in as the argument of "%s": a percent sign in it, as in "50% done", is shown
  // rather than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  for (const Choice& c : pending->buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), c.text.c_str(), c.response);
  // From release() on, the response handler owns the call and frees it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending.release());
  gtk_widget_show(dialog);
}

struct FileCall {
  Reply reply;
  bool multiple = false;
};

// GTK gives file names in GLib's file name encoding, while JSON text must be UTF-8. A name that
// cannot be converted fails the call rather than reaching the page altered.
json utf8_path(const char* filename) {
  gchar* text = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr);
  if (!text) fail("the chosen file's name is not UTF-8 text");
  json out = text;
  g_free(text);
  return out;
}

// Only GTK_RESPONSE_ACCEPT yields paths; a cancelled or closed dialog leaves the answer null. With
// "multiple" a single pick is still a list: ["/tmp/a.txt"], not "/tmp/a.txt".
void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<FileCall> call(static_cast<FileCall*>(data));
  json answer = nullptr;
  try {
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      json paths = json::array();
      for (GSList* f = files; f; f = f->next) {
        paths.push_back(utf8_path(static_cast<const char*>(f->data)));
      }
      g_slist_free_full(files, g_free);
      if (call->multiple)
        answer = std::move(paths);
      else if (!paths.empty())
        answer = paths.front();
    }
    call->reply.resolve(std::move(answer));
  } catch (const Failure& f) {
    // The signal comes from GTK's C code, which an exception must not cross, so the failure
    // becomes a rejection.
    call->reply.reject(json(f.what()));
  }
  // Drops the reference that file_dialog got on making the dialog and that has kept it alive until
  // now.
  g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, const Args& options) {
  const json* filters = options.optional_value("filters");
  if (!filters) return;
  if (!filters->is_array()) options.refuse("filters", "must be a list of {name, extensions}");
  for (const json& f : *filters) {
    const Args filter(options.command(), f, "options.filters[].");
    if (!f.is_object()) options.refuse("filters", "must be a list of {name, extensions}");
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.text("name").c_str());
    for (const auto& ext : filter.texts("extensions")) {
      if (ext.find('/') != std::string::npos) filter.refuse("extensions", "must be plain extensions");
      // "png" becomes the pattern "*.png"; "*" stays as it is, since "*.*" would leave out names
      // without a dot.
      gtk_file_filter_add_pattern(gtk_filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void file_dialog(App& app, const ModuleInvoke& call, Reply reply, GtkFileChooserAction action) {
  const Args args(call);
  static const json kNoOptions = json::object();
  // The static empty object outlives the Args built on it, and lets a call without options take
  // the same path as one with them.
  const Args options = args.optional_object("options").value_or(Args(call.command, kNoOptions, "options."));
  const bool directory = options.optional_flag("directory").value_or(false);
  const bool multiple = options.optional_flag("multiple").value_or(false);
  // Only an open can turn into a folder choice; a save keeps its action and its default title
  // whatever the directory flag says.
  if (action == GTK_FILE_CHOOSER_ACTION_OPEN && directory) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const std::string title = options.optional_text("title").value_or(action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save File"
                                                                    : directory ? "Select Folder"
                                                                                : "Open File");
  const auto default_path = options.optional_text("defaultPath");

  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), app.window(call.window_label), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // No response handler is connected yet to release the dialog, so a refused filter must drop the
  // reference here before the failure goes on.
  try {
    add_filters(chooser, options);
  } catch (...) {
    g_object_unref(dialog);
    throw;
  }
  gtk_file_chooser_set_select_multiple(chooser, action != GTK_FILE_CHOOSER_ACTION_SAVE && multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, action == GTK_FILE_CHOOSER_ACTION_SAVE);
  // An existing folder is opened, for either action. A bare name in a save, such as "report.pdf",
  // only fills in the name field, as it says nothing of a folder. Anything else, such as
  // "/home/me/report.pdf", is given to GTK as a file to select.
  if (default_path && !default_path->empty()) {
    if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE && default_path->find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, default_path->c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new FileCall{reply, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open(App& app, ModuleInvoke call, Reply reply) { file_dialog(app, call, reply, GTK_FILE_CHOOSER_ACTION_OPEN); }
void save(App& app, ModuleInvoke call, Reply reply) { file_dialog(app, call, reply, GTK_FILE_CHOOSER_ACTION_SAVE); }

constexpr Command kCommands[] = {{"message", message}, {"open", open}, {"save", save}};

}  // namespace

// A const object at namespace scope is local to its file by default; extern lets other files refer
// to it.
extern const Module kDialogModule{"dialog", kCommands};

}  // namespace quenzar::fw::modules
