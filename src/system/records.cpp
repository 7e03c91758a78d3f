// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "system/clear_data_options.hpp"
#include "system/system_tool_args.hpp"
#include "json/read.hpp"

namespace morvane::json {
// system_tool_args.hpp has no matching extern declaration for this one; its record comes from
// clear_data_options.hpp. An explicit instantiation needs both the complete record type and the
// body of `read_value` in view.
template Result<commands::system::ClearDataOptions>
read_value<commands::system::ClearDataOptions>(const nlohmann::json&);
// From here on, each line pairs with an `extern template` declaration in system_tool_args.hpp,
// which keeps the units including that header from instantiating the reader implicitly. Dropping a
// line here while its declaration stays would leave callers with an unresolved symbol at link
// time, so a new strict record needs both.
template Result<commands::system::ExecuteCommandArgs>
read_value<commands::system::ExecuteCommandArgs>(const nlohmann::json&);
template Result<commands::system::ExecutePythonArgs>
read_value<commands::system::ExecutePythonArgs>(const nlohmann::json&);
template Result<commands::system::ReadSavedPythonArgs>
read_value<commands::system::ReadSavedPythonArgs>(const nlohmann::json&);
// The same single `name` key as ReadSavedPythonArgs, yet a separate instantiation, because the
// reader is chosen by type.
template Result<commands::system::DeleteSavedPythonArgs>
read_value<commands::system::DeleteSavedPythonArgs>(const nlohmann::json&);
template Result<commands::system::ListSavedPythonArgs>
read_value<commands::system::ListSavedPythonArgs>(const nlohmann::json&);
template Result<commands::system::PatchSavedPythonArgs>
read_value<commands::system::PatchSavedPythonArgs>(const nlohmann::json&);
template Result<commands::system::LintArgs> read_value<commands::system::LintArgs>(const nlohmann::json&);
template Result<commands::system::NotifyArgs> read_value<commands::system::NotifyArgs>(const nlohmann::json&);
template Result<commands::system::RunTestsArgs> read_value<commands::system::RunTestsArgs>(const nlohmann::json&);
template Result<commands::system::SqlQueryArgs> read_value<commands::system::SqlQueryArgs>(const nlohmann::json&);
template Result<commands::system::DiffFilesArgs> read_value<commands::system::DiffFilesArgs>(const nlohmann::json&);
template Result<commands::system::GetEnvVarArgs> read_value<commands::system::GetEnvVarArgs>(const nlohmann::json&);
template Result<commands::system::NpmInstallArgs> read_value<commands::system::NpmInstallArgs>(const nlohmann::json&);
template Result<commands::system::SaveMemoryArgs> read_value<commands::system::SaveMemoryArgs>(const nlohmann::json&);
template Result<commands::system::DeleteMemoryArgs>
read_value<commands::system::DeleteMemoryArgs>(const nlohmann::json&);
template Result<commands::system::RecallMemoryArgs>
read_value<commands::system::RecallMemoryArgs>(const nlohmann::json&);
template Result<commands::system::HttpRequestArgs> read_value<commands::system::HttpRequestArgs>(const nlohmann::json&);
// A record with an empty field tuple needs its reader instantiated like the others. The records
// marked `json_lenient` have neither an extern declaration nor a line here.
template Result<commands::system::GetSystemInfoArgs>
read_value<commands::system::GetSystemInfoArgs>(const nlohmann::json&);
template Result<commands::system::GetGitDiffArgs> read_value<commands::system::GetGitDiffArgs>(const nlohmann::json&);
} // namespace morvane::json
