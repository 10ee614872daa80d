// The native file picker the application asks for (attachments): shown on
// the main thread, answered once through the caller's callback.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/gtk_shell.hpp"

namespace quellmar::platform {

namespace {

// Local files by path; anything the chooser has no path for (a remote
// location) by URI.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> chosen;
  // The caller owns both the list and a reference on each file in it, so the two are released
  // together below.
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f != nullptr; f = f->next) {
    GFile* file = G_FILE(f->data);
    char* text = g_file_get_path(file);
    if (text == nullptr) text = g_file_get_uri(file);
    if (text != nullptr) chosen.emplace_back(text);
    g_free(text);
  }
  g_slist_free_full(files, g_object_unref);
  return chosen;
}

// Returns as soon as the picker is shown; the answer reaches done later, from the main loop.
void show_file_chooser(GtkWindow* parent, const shell::FileDialogOptions& options, shell::FileDialogDone done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple ? TRUE : FALSE);
  // A file matches a filter when it has any one of its types: with image/png and image/jpeg, both
  // kinds are listed.
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& type : filter.mime_types) gtk_file_filter_add_mime_type(gtk_filter, type.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  // The response comes after this function has returned, so the callback moves to the heap and the
  // handler deletes it.
  auto* pending = new shell::FileDialogDone(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* callback = static_cast<shell::FileDialogDone*>(data);
                     std::vector<std::string> chosen;
                     // Cancelling or closing the picker still runs the callback, with an empty
                     // list.
                     if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_files(GTK_FILE_CHOOSER(dialog));
                     (*callback)(std::move(chosen));
                     delete callback;
                     // The toolkit does not own a native dialog: this drops the reference taken at
                     // creation, which keeps the picker alive until it is answered.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkShell::open_file_dialog(shell::FileDialogOptions options, shell::FileDialogDone done) {
  // Posting lets other threads ask for a picker; the window is looked up only when the task runs.
  post([this, options = std::move(options), done = std::move(done)]() mutable {
    show_file_chooser(window(), options, std::move(done));
  });
}

}  // namespace quellmar::platform
