/*
 * Builds, runs and reads the native file choosers and the About box. A make_ function sets up a
 * chooser, which then goes to either run_chooser or show_chooser; both turn the response into a
 * Chosen through chosen_path and then drop the dialog's reference. The last two functions come
 * from the other side: they look for a dialog already shown among the process's top-level windows,
 * and answer or read it. Everything here touches GTK and so belongs on the main thread.
 */
#include "shell/gtk/dialogs.hpp"

#include <string_view>

namespace morvane::shell::gtk {

namespace {

// An empty title goes in as null, and the null labels leave the button texts to GTK. The caller
// owns the reference it gets back.
GtkFileChooserNative* new_chooser(GtkWindow* parent, GtkFileChooserAction action, const std::string& title) {
  return gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
}

// Cancelling, closing and an accepted choice that has no local file name all come out as nullopt.
Chosen chosen_path(GtkNativeDialog* native, gint response) {
  if (response != GTK_RESPONSE_ACCEPT)
    return std::nullopt;
  char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
  if (!file)
    return std::nullopt;
  // The path copies the text, so GTK's string can be freed before returning.
  std::filesystem::path path(file);
  g_free(file);
  return path;
}

// The shown top-level window of the given kind, the first when there are several.
GtkWidget* visible_toplevel(GType type) {
  // The caller owns the list but not the widgets in it, so only the list is freed and the result
  // is a borrowed pointer.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* at = toplevels; at && !found; at = at->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(at->data, type) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
      found = GTK_WIDGET(at->data);
  g_list_free(toplevels);
  return found;
}

} // namespace

GtkFileChooserNative* make_save_dialog(GtkWindow* parent, const SaveDialogOptions& options) {
  GtkFileChooserNative* dialog = new_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options.title);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.default_name.empty())
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
  if (options.default_folder)
    gtk_file_chooser_set_current_folder(chooser, options.default_folder->c_str());
  for (auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // Extensions are given without the dot: "png" becomes the pattern "*.png".
    for (auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    // A new filter has a floating reference, which the chooser takes over, so there is nothing to
    // unref here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  return dialog;
}

GtkFileChooserNative* make_folder_dialog(GtkWindow* parent, const FolderDialogOptions& options) {
  GtkFileChooserNative* dialog = new_chooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options.title);
  if (options.default_folder)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.default_folder->c_str());
  return dialog;
}

Chosen run_chooser(GtkFileChooserNative* dialog) {
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  // The path is read from the dialog, so this has to come before the unref.
  Chosen answer = chosen_path(GTK_NATIVE_DIALOG(dialog), response);
  g_object_unref(dialog);
  return answer;
}

void show_chooser(GtkFileChooserNative* dialog, OneShotSender<Chosen> answer) {
  // The C callback carries only a pointer, so the sender moves to the heap. The closure's destroy
  // notify deletes it when the handler goes away with the dialog, not the handler itself.
  auto* pending = new OneShotSender<Chosen>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        static_cast<OneShotSender<Chosen>*>(data)->send(chosen_path(native, response));
        g_object_unref(native);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<OneShotSender<Chosen>*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_about(GtkWindow* parent, const std::string& program_name, const std::string& version, const UiAsset* icon) {
  GdkPixbuf* logo = nullptr;
  if (icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 128, 128);
    bool written = gdk_pixbuf_loader_write(loader, icon->data, icon->size, nullptr);
    // Close stands first in the condition so that it runs even after a failed write: a loader must
    // be closed before its last reference goes. It also fails on an incomplete image, which leaves
    // the logo null.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      // The loader owns the pixbuf; the extra reference keeps it alive past the loader's unref.
      if (GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader))
        logo = GDK_PIXBUF(g_object_ref(drawn));
    }
    g_object_unref(loader);
  }
  // A null logo does not cut the argument list short, since the end is looked for only where a
  // property name is expected.
  gtk_show_about_dialog(parent, "program-name", program_name.c_str(), "version", version.c_str(), "logo", logo,
                        nullptr);
  if (logo)
    g_object_unref(logo);
}

std::optional<GtkShell::OpenChooser> answer_open_chooser(const std::optional<std::filesystem::path>& folder) {
  // Without a desktop portal the native chooser is a dialog window of this process.
  GtkWidget* dialog = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  if (!dialog)
    return std::nullopt;
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  GtkShell::OpenChooser open{title ? title : "", gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER};
  if (!folder) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return open;
  }
  // The chooser opens a folder in the background: it is accepted once it shows that folder, whose path is then its
  // answer (nothing is selected in it), from the loop rather than from inside the chooser's signal.
  struct Waiting {
    std::string folder;
    // The folder signal can come more than once; this lets a single accept be queued.
    bool accepted = false;
  };
  g_signal_connect_data(
      dialog, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser* chooser, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        gchar* now = gtk_file_chooser_get_current_folder(chooser);
        // The comparison is by text, so the folder has to be spelled the way GTK reports it. GTK
        // gives null for a folder without a local path.
        const bool there = now && waiting->folder == now;
        g_free(now);
        if (!there || waiting->accepted)
          return;
        waiting->accepted = true;
        // The reference taken for the idle call keeps the dialog valid until the response is sent,
        // then is dropped there.
        g_idle_add(
            +[](gpointer chooser) {
              gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
              g_object_unref(chooser);
              return G_SOURCE_REMOVE;
            },
            g_object_ref(chooser));
      }),
      new Waiting{folder->string()}, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); },
      G_CONNECT_AFTER);
  // Set after the handler is connected, so the change cannot be missed. The function returns
  // before the chooser has been accepted.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
  return open;
}

std::optional<GtkShell::AboutBox> close_about_box() {
  GtkWidget* dialog = visible_toplevel(GTK_TYPE_ABOUT_DIALOG);
  if (!dialog)
    return std::nullopt;
  GtkShell::AboutBox box;
  if (const char* name = gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(dialog)))
    box.program_name = name;
  if (GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(dialog))) {
    box.logo_width = gdk_pixbuf_get_width(logo);
    box.logo_height = gdk_pixbuf_get_height(logo);
  }
  // Hiding is enough to count as closed, because visible_toplevel skips hidden windows.
  gtk_widget_hide(dialog);
  return box;
}

} // namespace morvane::shell::gtk
