#pragma once

// The application's data folder as a whole: where it is, its reset, and the tools the user installs into it.
//
// A reset removes the database files while the pool still holds them open; the restart or exit that follows at
// once ends those connections, so nothing is written to the removed files in between. The removals the user chose
// come first: one that fails answers with everything (the database included) still in place.

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "system/clear_data_options.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

// The data folder's path, or "Failed to get app data dir: {}".
Result<std::string> get_app_data_dir(const shell::AppHandle& app);

// Removes what every reset removes, settings.json and settings.json.bak, and with `with_database` app.db with its
// -wal and -shm files. Failures are ignored.
void remove_reset_files(const std::filesystem::path& data_folder, bool with_database);

// The removals of `clear_selected_data` without the restart or exit: the chosen settings first (stopping at the
// first failure with its text, before anything else is removed), then the reset files, the database only when
// `delete_database` is set: each flag that is false keeps what it names.
Result<void> clear_data_files(const std::filesystem::path& data_folder, const ClearDataOptions& options);

// The reset files and the whole settings folder; failures are ignored.
void nuke_data_files(const std::filesystem::path& data_folder);

// The commands: the removals, then a restart (or, for `clear_selected_data` without `restart`, an exit with 0).
Result<void> nuke_all_data(const shell::AppHandle& app);
Result<void> clear_selected_data(const shell::AppHandle& app, const ClearDataOptions& options);

// One installed tool folder.
struct SideloadedTool {
  std::string name;
  std::string path;

  static constexpr std::string_view json_name = "SideloadedTool";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &SideloadedTool::name), field("path", &SideloadedTool::path)};
  }
};

// The tool folders under `tools` of the data folder (files and links are not tools).
Result<std::vector<SideloadedTool>> list_sideloaded_tools(const std::filesystem::path& data_folder);
// Removes the tool folder `name`; a missing one, or one that is no folder, is left and counts as success.
Result<void> delete_sideloaded_tool(const std::filesystem::path& data_folder, const std::string& name);
// Unpacks an archive (tar of any compression, or zip) into tools/<binary_name> with bsdtar, which refuses entries
// naming "..", absolute paths and paths through links.
Result<std::string> sideload_archive(const std::filesystem::path& data_folder, const std::string& source_path,
                                     const std::string& binary_name, const CancellationToken& token);
// Copies a folder into tools/<binary_name>, or a single program to bin/<binary_name>. Every file is written to a
// temporary file and renamed into place, so a link at the destination is replaced, never written through.
Result<std::string> sideload_binary(const std::filesystem::path& data_folder, const std::string& source_path,
                                    const std::string& binary_name);

// The data folder of the running application, or the path resolver's failure.
Result<std::filesystem::path> data_folder_of(const shell::AppHandle& app);

} // namespace morvane::commands::system
