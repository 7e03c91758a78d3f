#pragma once

// The dialogs the GTK shell shows over its windows: the file choosers and the About box. GTK types appear here, so
// only the shell's own sources include this header.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/ui_assets.hpp"

namespace morvane::shell::gtk {

// The path the user chose; nullopt when they cancelled.
using Chosen = std::optional<std::filesystem::path>;

// The choosers over `parent` (none when null), each freed once it has answered.
GtkFileChooserNative* make_save_dialog(GtkWindow* parent, const SaveDialogOptions& options);
GtkFileChooserNative* make_folder_dialog(GtkWindow* parent, const FolderDialogOptions& options);

// Runs the chooser modally with its own nested loop, on the main thread, and gives the user's answer.
Chosen run_chooser(GtkFileChooserNative* dialog);
// Shows the chooser and sends the user's answer once it comes, leaving the loop to run.
void show_chooser(GtkFileChooserNative* dialog, OneShotSender<Chosen> answer);

// The About box over `parent`, with the program's icon (the page icon the interface carries) when there is one.
void show_about(GtkWindow* parent, const std::string& program_name, const std::string& version, const UiAsset* icon);

// For tests, as a person would: answers the chooser that is open with `folder` chosen once it shows it, or cancels
// it when absent; nullopt when none is open.
std::optional<GtkShell::OpenChooser> answer_open_chooser(const std::optional<std::filesystem::path>& folder);
// For tests: reads the About box that is open and closes it; nullopt when none is open.
std::optional<GtkShell::AboutBox> close_about_box();

} // namespace morvane::shell::gtk
