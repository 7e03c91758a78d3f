#pragma once

// Argument records of the file tools and the web page fetch. Each tool reads its own record, so
// a record's name (shown to the model in failure texts) is that of the tool called: records with the same keys
// are still distinct types. Counts are read as unsigned machine words ("usize"): 10 reads, 10.0, -1 and "10" fail.
// No record supplies a default; the tool bodies decide what an absent value means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::filesystem {

struct ReadFileArgs {
  std::string path;
  // Counted from 1; the tool treats absent, 0 and 1 alike.
  std::optional<std::uint64_t> start_line;
  // Inclusive; absent or beyond the end means the last line.
  std::optional<std::uint64_t> end_line;

  static constexpr std::string_view json_name = "ReadFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("path", &ReadFileArgs::path),
        field("start_line", &ReadFileArgs::start_line).usize(),
        field("end_line", &ReadFileArgs::end_line).usize(),
    };
  }
};

struct WriteFileArgs {
  std::string path;
  std::string content;

  static constexpr std::string_view json_name = "WriteFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &WriteFileArgs::path), field("content", &WriteFileArgs::content)};
  }
};

struct AppendToFileArgs {
  std::string path;
  std::string content;

  static constexpr std::string_view json_name = "AppendToFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &AppendToFileArgs::path), field("content", &AppendToFileArgs::content)};
  }
};

struct PatchFileArgs {
  std::string path;
  std::string search_text;
  std::string replace_text;

  static constexpr std::string_view json_name = "PatchFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("path", &PatchFileArgs::path),
        field("search_text", &PatchFileArgs::search_text),
        field("replace_text", &PatchFileArgs::replace_text),
    };
  }
};

struct PatchFileByLineEdit {
  // Counted from 1; the tool checks the range.
  std::uint64_t line_number = 0;
  // The line's hash as `read_file` shows it.
  std::string expected_hash;
  // Without line end.
  std::string new_content;

  static constexpr std::string_view json_name = "PatchFileByLineEdit";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("line_number", &PatchFileByLineEdit::line_number).usize(),
        field("expected_hash", &PatchFileByLineEdit::expected_hash),
        field("new_content", &PatchFileByLineEdit::new_content),
    };
  }
};

struct PatchFileByLineArgs {
  std::string path;
  // Applied together or not at all; may be empty.
  std::vector<PatchFileByLineEdit> edits;

  static constexpr std::string_view json_name = "PatchFileByLineArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &PatchFileByLineArgs::path), field("edits", &PatchFileByLineArgs::edits)};
  }
};

struct BulkPatchEdit {
  std::string search_text;
  std::string replace_text;

  static constexpr std::string_view json_name = "BulkPatchEdit";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("search_text", &BulkPatchEdit::search_text),
        field("replace_text", &BulkPatchEdit::replace_text),
    };
  }
};

struct BulkPatchArgs {
  std::string path;
  // Applied in order, together or not at all; may be empty.
  std::vector<BulkPatchEdit> edits;

  static constexpr std::string_view json_name = "BulkPatchArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &BulkPatchArgs::path), field("edits", &BulkPatchArgs::edits)};
  }
};

struct TailFileArgs {
  std::string path;
  // The tool shows 50 lines when absent.
  std::optional<std::uint64_t> lines;

  static constexpr std::string_view json_name = "TailFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &TailFileArgs::path), field("lines", &TailFileArgs::lines).usize()};
  }
};

// `searchPath` is camel case in both search records; `search_path` is just an unknown key.
struct FindFilesArgs {
  std::vector<std::string> patterns;
  std::string search_path;

  static constexpr std::string_view json_name = "FindFilesArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("patterns", &FindFilesArgs::patterns), field("searchPath", &FindFilesArgs::search_path)};
  }
};

struct SearchFilesArgs {
  std::string query;
  // "." is the workspace root.
  std::string search_path;

  static constexpr std::string_view json_name = "SearchFilesArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &SearchFilesArgs::query), field("searchPath", &SearchFilesArgs::search_path)};
  }
};

struct MoveFileArgs {
  std::string source_path;
  std::string dest_path;

  static constexpr std::string_view json_name = "MoveFileArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("source_path", &MoveFileArgs::source_path), field("dest_path", &MoveFileArgs::dest_path)};
  }
};

// Five records with the one field `path` (the file or folder acted on), kept apart so that each failure names the
// tool's own record.
struct DeleteFileArgs {
  std::string path;

  static constexpr std::string_view json_name = "DeleteFileArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("path", &DeleteFileArgs::path)}; }
};

struct CreateDirectoryArgs {
  std::string path;

  static constexpr std::string_view json_name = "CreateDirectoryArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("path", &CreateDirectoryArgs::path)}; }
};

struct ListDirectoryArgs {
  std::string path;

  static constexpr std::string_view json_name = "ListDirectoryArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("path", &ListDirectoryArgs::path)}; }
};

struct GetFileMetadataArgs {
  std::string path;

  static constexpr std::string_view json_name = "GetFileMetadataArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("path", &GetFileMetadataArgs::path)}; }
};

struct CountLinesArgs {
  std::string path;

  static constexpr std::string_view json_name = "CountLinesArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("path", &CountLinesArgs::path)}; }
};

struct SaveAsFilter {
  std::string name;
  // Without dots.
  std::vector<std::string> extensions;

  static constexpr std::string_view json_name = "SaveAsFilter";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &SaveAsFilter::name), field("extensions", &SaveAsFilter::extensions)};
  }
};

// Every field is optional here; the tool refuses a call that gives none of `content`, `base64_data` and `url`.
// `call_id` names the download's progress lines; for a model's call the agent loop writes it.
struct SaveAsArgs {
  std::optional<std::string> content;
  std::optional<std::string> base64_data;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  // The tool uses "Save As..." when absent.
  std::optional<std::string> title;
  std::optional<std::vector<SaveAsFilter>> filters;
  std::optional<std::string> call_id;

  static constexpr std::string_view json_name = "SaveAsArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("content", &SaveAsArgs::content), field("base64_data", &SaveAsArgs::base64_data),
        field("url", &SaveAsArgs::url),         field("filename", &SaveAsArgs::filename),
        field("title", &SaveAsArgs::title),     field("filters", &SaveAsArgs::filters),
        field("call_id", &SaveAsArgs::call_id),
    };
  }
};

} // namespace morvane::commands::filesystem

namespace morvane::tools {

struct FetchUrlArgs {
  std::string url;

  static constexpr std::string_view json_name = "FetchUrlArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("url", &FetchUrlArgs::url)}; }
};

} // namespace morvane::tools

// The readers are compiled once, in files/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::filesystem::ReadFileArgs>
read_value<commands::filesystem::ReadFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::WriteFileArgs>
read_value<commands::filesystem::WriteFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::AppendToFileArgs>
read_value<commands::filesystem::AppendToFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::PatchFileArgs>
read_value<commands::filesystem::PatchFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::PatchFileByLineArgs>
read_value<commands::filesystem::PatchFileByLineArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::BulkPatchArgs>
read_value<commands::filesystem::BulkPatchArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::TailFileArgs>
read_value<commands::filesystem::TailFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::FindFilesArgs>
read_value<commands::filesystem::FindFilesArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::SearchFilesArgs>
read_value<commands::filesystem::SearchFilesArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::MoveFileArgs>
read_value<commands::filesystem::MoveFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::DeleteFileArgs>
read_value<commands::filesystem::DeleteFileArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::CreateDirectoryArgs>
read_value<commands::filesystem::CreateDirectoryArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::ListDirectoryArgs>
read_value<commands::filesystem::ListDirectoryArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::GetFileMetadataArgs>
read_value<commands::filesystem::GetFileMetadataArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::CountLinesArgs>
read_value<commands::filesystem::CountLinesArgs>(const nlohmann::json&);
extern template Result<commands::filesystem::SaveAsArgs>
read_value<commands::filesystem::SaveAsArgs>(const nlohmann::json&);
extern template Result<tools::FetchUrlArgs> read_value<tools::FetchUrlArgs>(const nlohmann::json&);
} // namespace morvane::json
