#include "files/command_rows.hpp"
#include "files/desktop_files.hpp"
#include "files/file_api.hpp"
#include "files/filesystem.hpp"
#include "providers/http_param.hpp"
#include "rows/command_dsl.hpp"
#include "tools/file_tool_args.hpp"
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

namespace {

// The report never fails: every failing step is a line of it.
Result<std::string> check_fs_access(std::string workspace_path, std::string path) {
  return filesystem::check_fs_access(workspace_path, path);
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  // Local files in a workspace
  table.push_back(command<&filesystem::append_to_file>("append_to_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                       Arg<AppendToFileArgs>{"args"}));
  table.push_back(command<&filesystem::bulk_patch_file>("bulk_patch_file", Mode::sync,
                                                        Arg<std::string>{"workspacePath"}, Arg<BulkPatchArgs>{"args"}));
  table.push_back(command<&check_fs_access>("check_fs_access", Mode::sync, Arg<std::string>{"workspacePath"},
                                            Arg<std::string>{"path"}));
  table.push_back(command<&filesystem::count_lines>("count_lines", Mode::sync, Arg<std::string>{"workspacePath"},
                                                    Arg<CountLinesArgs>{"args"}));
  table.push_back(command<&filesystem::create_directory>(
      "create_directory", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<CreateDirectoryArgs>{"args"}));
  table.push_back(command<&filesystem::delete_file>("delete_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                    Arg<DeleteFileArgs>{"args"}));
  table.push_back(command<&filesystem::find_files>("find_files", Mode::sync, Arg<std::string>{"workspacePath"},
                                                   Arg<FindFilesArgs>{"args"}));
  table.push_back(command<&filesystem::get_file_metadata>(
      "get_file_metadata", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<GetFileMetadataArgs>{"args"}));
  table.push_back(command<&filesystem::list_directory>("list_directory", Mode::sync, Arg<std::string>{"workspacePath"},
                                                       Arg<ListDirectoryArgs>{"args"}));
  table.push_back(command<&filesystem::move_file>("move_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                  Arg<MoveFileArgs>{"args"}));
  table.push_back(command<&filesystem::patch_file>("patch_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                   Arg<PatchFileArgs>{"args"}));
  table.push_back(command<&filesystem::patch_file_by_line>(
      "patch_file_by_line", Mode::sync, Arg<std::string>{"workspacePath"}, Arg<PatchFileByLineArgs>{"args"}));
  table.push_back(command<&filesystem::read_file>("read_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                  Arg<ReadFileArgs>{"args"}));
  table.push_back(command<&filesystem::search_files>("search_files", Mode::sync, Arg<std::string>{"workspacePath"},
                                                     Arg<SearchFilesArgs>{"args"}));
  table.push_back(command<&filesystem::set_native_cwd>("set_native_cwd", Mode::sync, Arg<std::string>{"path"}));
  table.push_back(command<&filesystem::tail_file>("tail_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                  Arg<TailFileArgs>{"args"}));
  table.push_back(command<&filesystem::write_file>("write_file", Mode::sync, Arg<std::string>{"workspacePath"},
                                                   Arg<WriteFileArgs>{"args"}));
  // The provider's Files API: the key from the credential store, requests through the shared client
  table.push_back(command<&file_api::delete_provider_file>("delete_provider_file", Mode::async, DataFolder<AppData>{},
                                                           Http{"appClient"}, Arg<std::string>{"name"}, Uncancelled{}));
  table.push_back(command<&file_api::get_provider_file_metadata>("get_provider_file_metadata", Mode::async,
                                                                 DataFolder<AppData>{}, Http{"appClient"},
                                                                 Arg<std::string>{"name"}, Uncancelled{}));
  table.push_back(command<&file_api::list_files>("list_files", Mode::async, DataFolder<AppData>{}, Http{"appClient"},
                                                 Uncancelled{}));
  table.push_back(command<&file_api::upload_file>("upload_file", Mode::async, DataFolder<AppData>{}, Http{"appClient"},
                                                  Arg<std::string>{"filePath"}, Arg<std::string>{"mimeType"},
                                                  Arg<std::string>{"displayName"}, Uncancelled{}));
  // Web tools
  table.push_back(pending("fetch_url", Mode::async, Arg<std::string>{"workspacePath"}, Arg<FetchUrlArgs>{"args"}));
  table.push_back(pending("fetch_url_as_markdown", Mode::async, AppParam{}, Arg<std::string>{"url"}));
  table.push_back(pending("get_weather", Mode::async, AppParam{}, Arg<std::string>{"location"}));
  table.push_back(pending("get_weather_api_key", Mode::async, AppParam{}));
  table.push_back(pending("search_rust_crate_docs", Mode::async, AppParam{}, Arg<std::string>{"query"}));
  table.push_back(pending("search_youtube", Mode::async, Arg<std::string>{"query"}, Opt<std::uint64_t>{"n"},
                          Opt<std::string>{"callId"}, State<ToolState>{"state"}));
  table.push_back(pending("set_weather_api_key", Mode::async, AppParam{}, Arg<std::string>{"key"}));
}

} // namespace morvane::files
