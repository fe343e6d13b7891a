/*
 * Shows native file choosers and message boxes and returns what the user picked. Each call moves
 * to the main thread through call_on_main and runs the dialog in a nested main loop, so other
 * main-thread work goes on while it is open. An error in the result comes from call_on_main; a
 * cancelled dialog is an ordinary value: an empty list, an empty optional or false.
 */
#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include "gobject_ptr.h"
#include "shell/app.h"

namespace shell::dialogs {
namespace {

// Finds the toplevel whose "ovra-label" data equals the label. An empty or unknown label gives
// null, and the dialog then opens without a parent.
GtkWindow* parent_of(const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "ovra-label"));
    if (l != nullptr && label == l) {
      found = GTK_WINDOW(it->data);
      break;
    }
  }
  // Frees the list cells only; the windows still belong to GTK.
  g_list_free(all);
  return found;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    // The new filter's reference is floating and the chooser takes it over, so nothing is released
    // here. A file matches when any one of the filter's patterns does.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> open(Application& app,
                                                                    const OpenOptions& options) {
  return app.call_on_main([&] {
    // A native chooser is no widget: the caller owns the reference, and GObjectPtr releases it on
    // return.
    GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
        options.title.c_str(), parent_of(options.parent_label),
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    if (!options.start_dir.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.start_dir.c_str());
    }
    add_filters(chooser, options.filters);
    std::vector<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        chosen.emplace_back(static_cast<const char*>(f->data));
      }
      // Both the list and the strings in it belong to the caller; the paths were copied above.
      g_slist_free_full(files, g_free);
    }
    return chosen;
  });
}

std::expected<std::optional<std::filesystem::path>, std::string> save(Application& app,
                                                                      const SaveOptions& options) {
  return app.call_on_main([&] {
    GObjectPtr<GtkFileChooserNative> dialog(
        gtk_file_chooser_native_new(options.title.c_str(), parent_of(options.parent_label),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.start_dir.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.start_dir.c_str());
    }
    if (!options.file_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    }
    add_filters(chooser, options.filters);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      // GTK returns null when the choice has no local path, and the result then stays empty as
      // after a cancel.
      if (name != nullptr) chosen = std::filesystem::path(name);
      g_free(name);
    }
    return chosen;
  });
}

std::expected<bool, std::string> message(Application& app, const MessageOptions& options) {
  return app.call_on_main([&] {
    GtkMessageType type = options.kind == MessageOptions::Kind::kError     ? GTK_MESSAGE_ERROR
                          : options.kind == MessageOptions::Kind::kWarning ? GTK_MESSAGE_WARNING
                                                                           : GTK_MESSAGE_INFO;
    // The text is passed as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(options.parent_label), GTK_DIALOG_MODAL,
                                               type, GTK_BUTTONS_NONE, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // Without a cancel label the box has the OK button alone.
    if (!options.cancel_label.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Closing the box by other means gives another response code, which also counts as false.
    bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // GTK keeps its own reference to a toplevel, so the dialog stays until it is destroyed
    // explicitly.
    gtk_widget_destroy(dialog);
    return ok;
  });
}

}  // namespace shell::dialogs
