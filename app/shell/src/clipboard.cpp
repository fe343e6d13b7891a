#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include "shell/app.h"

namespace shell::clipboard {

std::expected<void, std::string> write_text(Application& app, std::string_view text) {
  return app.call_on_main([t = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
    // Leave a copy with a clipboard manager, when one runs, so the text outlives the process.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
  });
}

std::expected<std::string, std::string> read_text(Application& app) {
  return app.call_on_main([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  });
}

}  // namespace shell::clipboard
