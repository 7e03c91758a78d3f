// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "files/file_tool_args.hpp"
#include "files/service_replies.hpp"
#include "json/read.hpp"

namespace morvane::json {
// Explicit instantiation definitions that emit the JSON reader templates for concrete record types
// into this one object file. The `read_value` readers start from a JSON value already parsed, the
// `read_text` ones from the text itself; both hand back a `Result` holding the record or a
// failure. The templates' bodies and the complete record types must be visible here, which is what
// the includes are for. Another source file skips compiling its own copy only where it sees a
// matching `extern template` declaration.
template Result<commands::filesystem::ReadFileArgs>
read_value<commands::filesystem::ReadFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::WriteFileArgs>
read_value<commands::filesystem::WriteFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::AppendToFileArgs>
read_value<commands::filesystem::AppendToFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::PatchFileArgs>
read_value<commands::filesystem::PatchFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::PatchFileByLineArgs>
read_value<commands::filesystem::PatchFileByLineArgs>(const nlohmann::json&);
// Each specialization may be explicitly instantiated once in the whole program; a second
// definition elsewhere breaks the one-definition rule, and the linker need not report it.
template Result<commands::filesystem::BulkPatchArgs>
read_value<commands::filesystem::BulkPatchArgs>(const nlohmann::json&);
template Result<commands::filesystem::TailFileArgs>
read_value<commands::filesystem::TailFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::FindFilesArgs>
read_value<commands::filesystem::FindFilesArgs>(const nlohmann::json&);
template Result<commands::filesystem::SearchFilesArgs>
read_value<commands::filesystem::SearchFilesArgs>(const nlohmann::json&);
template Result<commands::filesystem::MoveFileArgs>
read_value<commands::filesystem::MoveFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::DeleteFileArgs>
read_value<commands::filesystem::DeleteFileArgs>(const nlohmann::json&);
template Result<commands::filesystem::CreateDirectoryArgs>
read_value<commands::filesystem::CreateDirectoryArgs>(const nlohmann::json&);
template Result<commands::filesystem::ListDirectoryArgs>
read_value<commands::filesystem::ListDirectoryArgs>(const nlohmann::json&);
template Result<commands::filesystem::GetFileMetadataArgs>
read_value<commands::filesystem::GetFileMetadataArgs>(const nlohmann::json&);
template Result<commands::filesystem::CountLinesArgs>
read_value<commands::filesystem::CountLinesArgs>(const nlohmann::json&);
template Result<commands::filesystem::SaveAsArgs> read_value<commands::filesystem::SaveAsArgs>(const nlohmann::json&);
// The record lives in `tools`, yet its reader belongs to `morvane::json` like the rest, since an
// explicit instantiation must stand in a namespace enclosing its template.
template Result<tools::FetchUrlArgs> read_value<tools::FetchUrlArgs>(const nlohmann::json&);
// From here on the argument is a `std::string_view`. The signature must match the template's
// declaration exactly, or the instantiation does not compile.
template Result<commands::docs::CratesResponse> read_text<commands::docs::CratesResponse>(std::string_view);
template Result<commands::docs::IconifySearchResponse>
    read_text<commands::docs::IconifySearchResponse>(std::string_view);
template Result<commands::youtube::YoutubeOEmbed> read_text<commands::youtube::YoutubeOEmbed>(std::string_view);
} // namespace morvane::json
