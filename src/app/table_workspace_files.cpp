/*
 * Appends the command-table rows for workspace, SSH, file and web commands to a vector that
 * belongs to the caller. A row made with command<&f> joins a name, a Mode and parameter
 * descriptors to the function that answers it; a row made with pending has the name, mode and
 * descriptors but no function. The filesystem rows point straight at functions in
 * commands::filesystem. The provider-file rows instead point at small adapters defined here, which
 * turn the app handle and the shared AppClient into the AppData and http::Client that
 * commands::file_api takes.
 */
#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "files/file_api.hpp"
#include "files/filesystem.hpp"
#include "http/client.hpp"
#include "providers/app_client.hpp"
#include "tools/file_tool_args.hpp"
#include "workspace/test_connection_params.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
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
using TestConnectionParams = commands::ssh_discovery::TestConnectionParams;
using WriteFileArgs = commands::filesystem::WriteFileArgs;

// --- Provider Files API: the key from the application's credential store, requests through the shared client ---

user_settings::AppData files_app_data(const shell::AppHandle& app) {
  // Built anew from the data folder on each call, so the adapters below keep no settings of their
  // own between calls.
  return user_settings::AppData{app.data_folder()};
}

// Falls back to the process-wide shared client when there is no AppClient or when it has no http
// client yet; the null test on the pointer has to come first. The result is a reference, so in the
// first case the caller must hold on to `client` for as long as it uses it. The adapters do so by
// taking their shared_ptr by value.
http::Client& files_http(const std::shared_ptr<AppClient>& client) {
  return client && client->http ? *client->http : *http::shared_client();
}

// App handle and client arrive by value, so this call has its own hold on both until the upload
// returns. Its row in the table lists the descriptors in the same order as these parameters. The
// last three are all strings, so exchanging two of them would still match by type and go unnoticed
// by the compiler.
Result<nlohmann::json> upload_file(shell::AppHandle app, std::shared_ptr<AppClient> client, std::string file_path,
                                   std::string mime_type, std::string display_name) {
  // The temporary AppData lives until the end of this full expression, which covers the whole
  // call.
  return commands::file_api::upload_file(files_app_data(app), files_http(client), file_path, mime_type, display_name);
}

// Needs nothing from the request itself: its row describes only the app and the client.
Result<nlohmann::json> list_files(shell::AppHandle app, std::shared_ptr<AppClient> client) {
  return commands::file_api::list_files(files_app_data(app), files_http(client));
}

// Looks up a file by provider name, unlike the filesystem get_file_metadata, which takes a
// workspace path and an argument struct.
Result<nlohmann::json> get_provider_file_metadata(shell::AppHandle app, std::shared_ptr<AppClient> client,
                                                  std::string name) {
  return commands::file_api::get_provider_file_metadata(files_app_data(app), files_http(client), name);
}

// The Result is handed back unchanged, so a failure reaches the caller just as file_api reported
// it.
Result<nlohmann::json> delete_provider_file(shell::AppHandle app, std::shared_ptr<AppClient> client, std::string name) {
  return commands::file_api::delete_provider_file(files_app_data(app), files_http(client), name);
}

} // namespace

// Only appends: rows already in the vector stay, and a second call would add the same names again.
// Within each of the two groups below the rows stand in alphabetical order of command name; keep a
// new row in its place. Giving a pending row its function means changing it to command<&f> with
// descriptors that fit that function's parameters.
void add_workspace_and_files(std::vector<CommandEntry>& rows) {
  // Workspace executors and SSH
  rows.push_back(pending("discover_ssh_hosts", Mode::async, AppParam{}));
  rows.push_back(pending("discover_ssh_keys", Mode::async, AppParam{}));
  // Ports are 16-bit unsigned, so their range is 0 to 65535. Only the local port is optional.
  rows.push_back(pending("forward_port", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"},
                         Arg<std::uint16_t>{"remotePort"}, Opt<std::uint16_t>{"localPort"}));
  rows.push_back(pending("list_forwarded_ports", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"}));
  rows.push_back(pending("list_remote_directories", Mode::async, AppParam{}, Arg<std::string>{"host"},
                         Arg<std::uint16_t>{"port"}, Arg<std::string>{"user"}, Opt<std::string>{"identityFile"},
                         Arg<std::string>{"path"}));
  // Identified by a numeric profile id, where the port commands around it use the workspace path.
  rows.push_back(pending("prewarm_remote_executor", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceProfileId"}));
  rows.push_back(pending("test_ssh_connection", Mode::async, Arg<TestConnectionParams>{"params"}));
  // Asks for the same workspacePath and remotePort pair that forward_port requires; the local port
  // plays no part.
  rows.push_back(pending("unforward_port", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"},
                         Arg<std::uint16_t>{"remotePort"}));
  // File and web tools
  rows.push_back(pending("abort_all_tools", Mode::async, State<ToolState>{"state"}));
  // Here the state descriptor comes after the request argument, whereas the provider-file rows put
  // State ahead of theirs.
  rows.push_back(pending("abort_tool", Mode::async, Arg<std::string>{"callId"}, State<ToolState>{"state"}));
  // The pattern of the filesystem rows: synchronous, no app handle, the workspace path as its own
  // argument and everything else inside one struct under "args". A new option therefore belongs in
  // the struct and leaves the row as it is.
  rows.push_back(command<&commands::filesystem::append_to_file>(
      "append_to_file", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<AppendToFileArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::bulk_patch_file>(
      "bulk_patch_file", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<BulkPatchArgs>{"args"}));
  rows.push_back(pending("check_fs_access", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<std::string>{"path"}));
  rows.push_back(command<&commands::filesystem::count_lines>(
      "count_lines", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<CountLinesArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::create_directory>(
      "create_directory", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<CreateDirectoryArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::delete_file>(
      "delete_file", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<DeleteFileArgs>{"args"}));
  // The unqualified name picks the adapter from the unnamed namespace above, not a file_api
  // function, whose first parameters differ.
  rows.push_back(command<&delete_provider_file>("delete_provider_file", Mode::async, AppParam{},
                                                State<AppClient>{"appClient"}, Arg<std::string>{"name"}));
  rows.push_back(pending("fetch_url", Mode::async, Arg<std::string>{"workspacePath"}, Arg<FetchUrlArgs>{"args"}));
  rows.push_back(pending("fetch_url_as_markdown", Mode::async, AppParam{}, Arg<std::string>{"url"}));
  rows.push_back(command<&commands::filesystem::find_files>("find_files", Mode::sync, Arg<std::string>{"workspacePath"},
                                                            Arg<FindFilesArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::get_file_metadata>(
      "get_file_metadata", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<GetFileMetadataArgs>{"args"}));
  rows.push_back(command<&get_provider_file_metadata>("get_provider_file_metadata", Mode::async, AppParam{},
                                                      State<AppClient>{"appClient"}, Arg<std::string>{"name"}));
  rows.push_back(pending("get_weather", Mode::async, AppParam{}, Arg<std::string>{"location"}));
  rows.push_back(pending("get_weather_api_key", Mode::async, AppParam{}));
  rows.push_back(command<&commands::filesystem::list_directory>(
      "list_directory", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<ListDirectoryArgs>{"args"}));
  rows.push_back(command<&list_files>("list_files", Mode::async, AppParam{}, State<AppClient>{"appClient"}));
  rows.push_back(command<&commands::filesystem::move_file>("move_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                           Arg<MoveFileArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::patch_file>("patch_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                            Arg<PatchFileArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::patch_file_by_line>(
      "patch_file_by_line", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<PatchFileByLineArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::read_file>("read_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                           Arg<ReadFileArgs>{"args"}));
  rows.push_back(command<&commands::filesystem::search_files>(
      "search_files", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<SearchFilesArgs>{"args"}));
  rows.push_back(pending("search_rust_crate_docs", Mode::async, AppParam{}, Arg<std::string>{"query"}));
  // callId is optional here, while abort_tool requires one.
  rows.push_back(pending("search_youtube", Mode::async, Arg<std::string>{"query"}, Opt<std::uint64_t>{"n"},
                         Opt<std::string>{"callId"}, State<ToolState>{"state"}));
  // With check_fs_access, one of the two pending rows marked sync.
  rows.push_back(pending("set_native_cwd", Mode::sync, Arg<std::string>{"path"}));
  rows.push_back(pending("set_weather_api_key", Mode::async, AppParam{}, Arg<std::string>{"key"}));
  rows.push_back(command<&commands::filesystem::tail_file>("tail_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                           Arg<TailFileArgs>{"args"}));
  // Three separate string arguments rather than an "args" struct, matching the adapter's parameter
  // list one for one.
  rows.push_back(command<&upload_file>("upload_file", Mode::async, AppParam{}, State<AppClient>{"appClient"},
                                       Arg<std::string>{"filePath"}, Arg<std::string>{"mimeType"},
                                       Arg<std::string>{"displayName"}));
  rows.push_back(command<&commands::filesystem::write_file>("write_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                            Arg<WriteFileArgs>{"args"}));
}

} // namespace morvane::app::table
