/*
 * Fills the command table with the file, folder dialog, provider file and web commands. Each row
 * ties a command name to a function, chosen at compile time as a template argument, and lists
 * descriptors for what the function is given. Most rows point straight at a function of another
 * namespace; four go through the small adapters in the unnamed namespace, which reshape arguments
 * or results first. The adapters keep no state of their own, and the rows are appended in one pass
 * by add_commands.
 */
#include "files/command_rows.hpp"
#include "files/desktop_files.hpp"
#include "files/docs.hpp"
#include "files/file_api.hpp"
#include "files/file_tool_args.hpp"
#include "files/filesystem.hpp"
#include "files/weather.hpp"
#include "files/youtube.hpp"
#include "providers/http_param.hpp"
#include "rows/command_dsl.hpp"
#include "settings/credentials.hpp"
#include "tools/tool_state.hpp"

namespace morvane::files {

using namespace rows;
using AppData = user_settings::AppData;
using Http = providers::HttpParam;
using ToolState = commands::tool_executor::ToolState;
using AppendToFileArgs = commands::filesystem::AppendToFileArgs;
using BulkPatchArgs = commands::filesystem::BulkPatchArgs;
using CountLinesArgs = commands::filesystem::CountLinesArgs;
using CreateDirectoryArgs = commands::filesystem::CreateDirectoryArgs;
using DeleteFileArgs = commands::filesystem::DeleteFileArgs;
using FetchUrlArgs = tools::FetchUrlArgs;
using FindFilesArgs = commands::filesystem::FindFilesArgs;
using GetFileMetadataArgs = commands::filesystem::GetFileMetadataArgs;
using ListDirectoryArgs = commands::filesystem::ListDirectoryArgs;
using MoveFileArgs = commands::filesystem::MoveFileArgs;
using PatchFileArgs = commands::filesystem::PatchFileArgs;
using PatchFileByLineArgs = commands::filesystem::PatchFileByLineArgs;
using ReadFileArgs = commands::filesystem::ReadFileArgs;
using SearchFilesArgs = commands::filesystem::SearchFilesArgs;
using TailFileArgs = commands::filesystem::TailFileArgs;
using WriteFileArgs = commands::filesystem::WriteFileArgs;
namespace filesystem = commands::filesystem;
namespace file_api = commands::file_api;
namespace docs = commands::docs;
namespace sys = commands::system;
namespace weather = commands::weather;
namespace youtube = commands::youtube;

namespace {

// The report never fails: every failing step is a line of it.
Result<std::string> check_fs_access(std::string workspace_path, std::string path) {
  // The function called returns a plain string, which becomes a successful Result here, so the row
  // has the same result shape as the other adapters.
  return filesystem::check_fs_access(workspace_path, path);
}

// Splits the calling window into the app handle, which opens the dialog, and the window's label,
// which becomes the dialog's parent. The strings are held by value here and lent to the call by
// reference.
Result<std::optional<std::string>> choose_folder(const CallingWindow& window, std::optional<std::string> title,
                                                 std::optional<std::string> default_path) {
  return filesystem::choose_folder(window.app, window.label, title, default_path);
}

// The workspace is accepted and not used: the page is fetched from this machine.
Result<std::string> fetch_url(const std::string&, const FetchUrlArgs& args, const CancellationToken& token) {
  // Only the address is taken out of the arguments; the token goes along so that the fetch can see
  // a cancellation.
  return sys::fetch_url(args.url, token);
}

// Passes the tool state on as a reference. The pointer must not be null, and the caller's shared
// pointer has to keep the state alive until the call returns.
Result<std::string> search_youtube(const std::string& query, std::optional<std::uint64_t> n,
                                   const std::optional<std::string>& call_id, const std::shared_ptr<ToolState>& state,
                                   const CancellationToken& token) {
  return youtube::search_youtube(query, n, call_id, *state, token);
}

} // namespace

// Appends the rows to whatever `table` already holds, without clearing it or looking for a name
// that is there already. In the rows for the adapters above, descriptors stand in the order of the
// parameters: Arg for a plain value, Opt for a std::optional, WindowParam for the calling window
// and Uncancelled for the cancellation token. Changing an adapter's parameters therefore means
// changing its row as well.
void add_commands(std::vector<CommandEntry>& table) {
  // Local files in a workspace
  table.push_back(command<&filesystem::append_to_file>("append_to_file", Arg<std::string>{"workspacePath"},
                                                       Arg<AppendToFileArgs>{"args"}));
  table.push_back(command<&filesystem::bulk_patch_file>("bulk_patch_file", Arg<std::string>{"workspacePath"},
                                                        Arg<BulkPatchArgs>{"args"}));
  // Unqualified, so this is the adapter above and not filesystem::check_fs_access. Its path is an
  // argument of its own, where the neighbouring rows carry theirs in a struct under "args".
  table.push_back(
      command<&check_fs_access>("check_fs_access", Arg<std::string>{"workspacePath"}, Arg<std::string>{"path"}));
  table.push_back(
      command<&filesystem::count_lines>("count_lines", Arg<std::string>{"workspacePath"}, Arg<CountLinesArgs>{"args"}));
  table.push_back(command<&filesystem::create_directory>("create_directory", Arg<std::string>{"workspacePath"},
                                                         Arg<CreateDirectoryArgs>{"args"}));
  table.push_back(
      command<&filesystem::delete_file>("delete_file", Arg<std::string>{"workspacePath"}, Arg<DeleteFileArgs>{"args"}));
  table.push_back(
      command<&filesystem::find_files>("find_files", Arg<std::string>{"workspacePath"}, Arg<FindFilesArgs>{"args"}));
  table.push_back(command<&filesystem::get_file_metadata>("get_file_metadata", Arg<std::string>{"workspacePath"},
                                                          Arg<GetFileMetadataArgs>{"args"}));
  table.push_back(command<&filesystem::list_directory>("list_directory", Arg<std::string>{"workspacePath"},
                                                       Arg<ListDirectoryArgs>{"args"}));
  table.push_back(
      command<&filesystem::move_file>("move_file", Arg<std::string>{"workspacePath"}, Arg<MoveFileArgs>{"args"}));
  table.push_back(
      command<&filesystem::patch_file>("patch_file", Arg<std::string>{"workspacePath"}, Arg<PatchFileArgs>{"args"}));
  table.push_back(command<&filesystem::patch_file_by_line>("patch_file_by_line", Arg<std::string>{"workspacePath"},
                                                           Arg<PatchFileByLineArgs>{"args"}));
  table.push_back(
      command<&filesystem::read_file>("read_file", Arg<std::string>{"workspacePath"}, Arg<ReadFileArgs>{"args"}));
  table.push_back(command<&filesystem::search_files>("search_files", Arg<std::string>{"workspacePath"},
                                                     Arg<SearchFilesArgs>{"args"}));
  // The folder dialog, for choosing a workspace's folder
  table.push_back(command<&choose_folder>("choose_folder", WindowParam{}, Opt<std::string>{"title"},
                                          Opt<std::string>{"defaultPath"}));
  // Takes no workspace: the directory it changes belongs to the whole process, so relative paths
  // used by other commands and threads resolve differently afterwards.
  table.push_back(command<&filesystem::set_native_cwd>("set_native_cwd", Arg<std::string>{"path"}));
  table.push_back(
      command<&filesystem::tail_file>("tail_file", Arg<std::string>{"workspacePath"}, Arg<TailFileArgs>{"args"}));
  table.push_back(
      command<&filesystem::write_file>("write_file", Arg<std::string>{"workspacePath"}, Arg<WriteFileArgs>{"args"}));
  // The provider's Files API: the key from the credential store, requests through the shared client
  table.push_back(command<&file_api::delete_provider_file>("delete_provider_file", DataFolder<AppData>{},
                                                           Http{"appClient"}, Arg<std::string>{"name"}, Uncancelled{}));
  // Lists the same descriptors in the same order as the delete row above, so the command name and
  // the function are all that tell the two apart.
  table.push_back(command<&file_api::get_provider_file_metadata>(
      "get_provider_file_metadata", DataFolder<AppData>{}, Http{"appClient"}, Arg<std::string>{"name"}, Uncancelled{}));
  table.push_back(
      command<&file_api::list_files>("list_files", DataFolder<AppData>{}, Http{"appClient"}, Uncancelled{}));
  // The three text arguments have the same type, so a swapped pair would not show in the
  // descriptor types. Keep their order in step with the function's parameters.
  table.push_back(command<&file_api::upload_file>("upload_file", DataFolder<AppData>{}, Http{"appClient"},
                                                  Arg<std::string>{"filePath"}, Arg<std::string>{"mimeType"},
                                                  Arg<std::string>{"displayName"}, Uncancelled{}));
  // Web tools: each request leaves from this machine, whatever the workspace
  table.push_back(
      command<&fetch_url>("fetch_url", Arg<std::string>{"workspacePath"}, Arg<FetchUrlArgs>{"args"}, Uncancelled{}));
  // Unlike fetch_url, this takes the address directly instead of in an argument struct, has no
  // workspace, and is given the data folder.
  table.push_back(command<&docs::fetch_url_as_markdown>("fetch_url_as_markdown", DataFolder<AppData>{},
                                                        Arg<std::string>{"url"}, Uncancelled{}));
  table.push_back(command<&weather::get_weather>("get_weather", DataFolder<AppData>{}, Arg<std::string>{"location"},
                                                 Uncancelled{}));
  // The command name says "api_key" where the function says "key". Callers depend on the text in
  // the row, so renaming the function leaves them alone while editing the string does not.
  table.push_back(command<&user_settings::credentials::get_weather_key>("get_weather_api_key", DataFolder<AppData>{}));
  table.push_back(command<&docs::search_rust_crate_docs>("search_rust_crate_docs", DataFolder<AppData>{},
                                                         Arg<std::string>{"query"}, Uncancelled{}));
  // The two Opt entries feed the optional parameters of the adapter, so a call may leave out "n"
  // and "callId"; "query" is an Arg and matches a plain string. State supplies the shared pointer
  // that the adapter dereferences.
  table.push_back(command<&search_youtube>("search_youtube", Arg<std::string>{"query"}, Opt<std::uint64_t>{"n"},
                                           Opt<std::string>{"callId"}, State<ToolState>{"state"}, Uncancelled{}));
  // The counterpart of get_weather_api_key: the same data folder, with the new key as an added
  // argument. Neither row lists a cancellation token.
  table.push_back(command<&user_settings::credentials::set_weather_key>("set_weather_api_key", DataFolder<AppData>{},
                                                                        Arg<std::string>{"key"}));
}

} // namespace morvane::files
