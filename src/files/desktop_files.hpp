#pragma once

// File operations that act for the user rather than in a workspace: the save-as dialog of the `save_as` tool, the
// folder dialog of the interface, and the two diagnostics commands on the process's working folder and a folder's
// access.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "files/file_tool_args.hpp"
#include "shell/app_handle.hpp"

namespace morvane::commands::filesystem {

// Shows the save dialog and writes the downloaded bytes, else the decoded `base64_data`, else `content`, to the
// chosen file (through a temporary file renamed into place). Answers the compact JSON result text, also when the
// user cancels; fails with the tool's error texts.
Result<std::string> save_as(const shell::AppHandle& app, const SaveAsArgs& args,
                            const std::optional<std::string>& downloaded);

// Shows the folder dialog over the window `window`, opened at `default_path` when given, and answers the chosen
// folder's path, or nullopt when the user cancels; fails where the program has no window.
Result<std::optional<std::string>> choose_folder(const shell::AppHandle& app, const std::string& window,
                                                 const std::optional<std::string>& title,
                                                 const std::optional<std::string>& default_path);

// The proposed file name of the dialog: `filename`, else the last segment of `url` before any query or fragment.
std::optional<std::string> proposed_file_name(const SaveAsArgs& args);

// "{} bytes", "{:.2} KB" or "{:.2} MB".
std::string size_text(std::size_t bytes);

// Makes `path` (as given, relative to the current folder) the process's working folder.
Result<std::string> set_native_cwd(const std::string& path);

// A line-by-line report on listing, writing and inspecting `path` in `workspace`; never fails.
std::string check_fs_access(const std::string& workspace, const std::string& path);

} // namespace morvane::commands::filesystem
