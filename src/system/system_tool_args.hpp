#pragma once

// Argument records of the system tools (shell, Python, tests, linters, packages, SQL, HTTP, notes, memory, ports,
// processes, the desktop) and of the two field-less commands `get_system_info` and `get_git_diff`. Time limits are
// unsigned 64-bit seconds with no upper bound here ("u64" in failure texts); the tools pick their own defaults and
// caps. Records with the same keys are distinct types so that a failure names the tool's own record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

// `call_id` names the live output and stop requests; for a model's call the agent loop overwrites it with the
// tool call's id before the call.
struct ExecuteCommandArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> call_id;
  std::optional<std::uint64_t> timeout_secs;

  static constexpr std::string_view json_name = "ExecuteCommandArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("command", &ExecuteCommandArgs::command),
        field("cwd", &ExecuteCommandArgs::cwd),
        field("call_id", &ExecuteCommandArgs::call_id),
        field("timeout_secs", &ExecuteCommandArgs::timeout_secs),
    };
  }
};

// All optional; the tool refuses a call with neither `code` nor `saved_python_name`.
struct ExecutePythonArgs {
  std::optional<std::string> code;
  std::optional<std::string> saved_python_name;
  std::optional<std::string> save_as;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> call_id;

  static constexpr std::string_view json_name = "ExecutePythonArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("code", &ExecutePythonArgs::code),
        field("saved_python_name", &ExecutePythonArgs::saved_python_name),
        field("save_as", &ExecutePythonArgs::save_as),
        field("cwd", &ExecutePythonArgs::cwd),
        field("timeout_secs", &ExecutePythonArgs::timeout_secs),
        field("call_id", &ExecutePythonArgs::call_id),
    };
  }
};

struct ReadSavedPythonArgs {
  std::string name;

  static constexpr std::string_view json_name = "ReadSavedPythonArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &ReadSavedPythonArgs::name)}; }
};

struct DeleteSavedPythonArgs {
  std::string name;

  static constexpr std::string_view json_name = "DeleteSavedPythonArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &DeleteSavedPythonArgs::name)}; }
};

struct ListSavedPythonArgs {
  // A substring of a saved script's name or path.
  std::optional<std::string> filter;

  static constexpr std::string_view json_name = "ListSavedPythonArgs";
  static auto json_fields() { return std::tuple{morvane::json::field("filter", &ListSavedPythonArgs::filter)}; }
};

struct PatchSavedPythonArgs {
  std::string name;
  std::string search_text;
  std::string replace_text;

  static constexpr std::string_view json_name = "PatchSavedPythonArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("name", &PatchSavedPythonArgs::name),
        field("search_text", &PatchSavedPythonArgs::search_text),
        field("replace_text", &PatchSavedPythonArgs::replace_text),
    };
  }
};

struct LintArgs {
  std::optional<std::string> cwd;
  // Any text; the tool knows "eslint" and "clippy" and detects one when absent.
  std::optional<std::string> linter;
  std::optional<std::vector<std::string>> files;

  static constexpr std::string_view json_name = "LintArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("cwd", &LintArgs::cwd), field("linter", &LintArgs::linter),
                      field("files", &LintArgs::files)};
  }
};

struct NotifyArgs {
  std::string title;
  std::string body;

  static constexpr std::string_view json_name = "NotifyArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("title", &NotifyArgs::title), field("body", &NotifyArgs::body)};
  }
};

struct RunTestsArgs {
  std::optional<std::string> cwd;
  // Any text; the tool knows jest, vitest, cargo and pytest and detects one when absent.
  std::optional<std::string> framework;

  static constexpr std::string_view json_name = "RunTestsArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("cwd", &RunTestsArgs::cwd), field("framework", &RunTestsArgs::framework)};
  }
};

struct SqlQueryArgs {
  std::string db_path;
  std::string query;

  static constexpr std::string_view json_name = "SqlQueryArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("db_path", &SqlQueryArgs::db_path), field("query", &SqlQueryArgs::query)};
  }
};

struct DiffFilesArgs {
  // The "before" side.
  std::string file_a;
  // The "after" side.
  std::string file_b;

  static constexpr std::string_view json_name = "DiffFilesArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("file_a", &DiffFilesArgs::file_a), field("file_b", &DiffFilesArgs::file_b)};
  }
};

struct GetEnvVarArgs {
  std::string key;
  // The folder holding the .env file.
  std::optional<std::string> cwd;

  static constexpr std::string_view json_name = "GetEnvVarArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("key", &GetEnvVarArgs::key), field("cwd", &GetEnvVarArgs::cwd)};
  }
};

struct NpmInstallArgs {
  // Absent: install what the project lists (an empty list is not the same).
  std::optional<std::vector<std::string>> packages;
  std::optional<std::string> cwd;
  std::optional<bool> dev;

  static constexpr std::string_view json_name = "NpmInstallArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("packages", &NpmInstallArgs::packages),
        field("cwd", &NpmInstallArgs::cwd),
        field("dev", &NpmInstallArgs::dev),
    };
  }
};

// In the memory records an absent `workspace_path` and an empty one are different scopes.
struct SaveMemoryArgs {
  std::string key;
  std::string value;
  std::optional<std::string> category;
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "SaveMemoryArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("key", &SaveMemoryArgs::key),
        field("value", &SaveMemoryArgs::value),
        field("category", &SaveMemoryArgs::category),
        field("workspace_path", &SaveMemoryArgs::workspace_path),
    };
  }
};

struct DeleteMemoryArgs {
  std::string key;
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "DeleteMemoryArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("key", &DeleteMemoryArgs::key), field("workspace_path", &DeleteMemoryArgs::workspace_path)};
  }
};

struct RecallMemoryArgs {
  std::string query;
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "RecallMemoryArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &RecallMemoryArgs::query),
                      field("workspace_path", &RecallMemoryArgs::workspace_path)};
  }
};

struct HttpRequestArgs {
  // Any text as written; the tool upper-cases it and decides which methods it runs.
  std::string method;
  std::string url;
  // Values of any kind are kept; the tool sends only the string ones.
  std::optional<std::map<std::string, nlohmann::json>> headers;
  std::optional<std::string> body;
  // The tool uses 30 when absent and caps larger values at 120.
  std::optional<std::uint64_t> timeout_secs;

  static constexpr std::string_view json_name = "HttpRequestArgs";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("method", &HttpRequestArgs::method),
        field("url", &HttpRequestArgs::url),
        field("headers", &HttpRequestArgs::headers),
        field("body", &HttpRequestArgs::body),
        field("timeout_secs", &HttpRequestArgs::timeout_secs),
    };
  }
};

// No fields: any object reads, and of the positional form only the empty array.
struct GetSystemInfoArgs {
  static constexpr std::string_view json_name = "GetSystemInfoArgs";
  static auto json_fields() { return std::tuple<>{}; }
};

struct GetGitDiffArgs {
  static constexpr std::string_view json_name = "GetGitDiffArgs";
  static auto json_fields() { return std::tuple<>{}; }
};

// The records below are read leniently (tools/lenient_args.hpp), as these tools have always taken what they could:
// arguments that are not an object are no arguments, and a value of another kind counts as absent.

// The empty text is the workspace folder.
struct NpmListArgs {
  std::string cwd;

  static constexpr std::string_view json_name = "NpmListArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("cwd", &NpmListArgs::cwd)}; }
};

struct ListEnvVarsArgs {
  // Absent: the workspace folder.
  std::optional<std::string> cwd;

  static constexpr std::string_view json_name = "ListEnvVarsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("cwd", &ListEnvVarsArgs::cwd)}; }
};

struct CodeMetricsArgs {
  // Absent: the workspace folder.
  std::optional<std::string> path;

  static constexpr std::string_view json_name = "CodeMetricsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("path", &CodeMetricsArgs::path)}; }
};

struct PortCheckArgs {
  // The tool takes the low 16 bits; absent, negative or not a whole number: 0.
  std::uint64_t port = 0;

  static constexpr std::string_view json_name = "PortCheckArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("port", &PortCheckArgs::port)}; }
};

struct ProcessListArgs {
  std::optional<std::string> filter;

  static constexpr std::string_view json_name = "ProcessListArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("filter", &ProcessListArgs::filter)}; }
};

struct KillProcessArgs {
  // Absent, negative or not a whole number: the tool refuses the call.
  std::optional<std::uint64_t> pid;
  // Only `true` forces.
  bool force = false;

  static constexpr std::string_view json_name = "KillProcessArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("pid", &KillProcessArgs::pid), field("force", &KillProcessArgs::force)};
  }
};

// Any arguments are taken and ignored.
struct GetAppMemoryStatsArgs {
  static constexpr std::string_view json_name = "GetAppMemoryStatsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple<>{}; }
};

struct OpenArgs {
  // Absent: the empty text, which the tool refuses in its own words.
  std::string target;

  static constexpr std::string_view json_name = "OpenArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{morvane::json::field("target", &OpenArgs::target)}; }
};

struct ListMemoryArgs {
  std::optional<std::string> category;
  std::optional<std::string> workspace_path;

  static constexpr std::string_view json_name = "ListMemoryArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("category", &ListMemoryArgs::category),
                      field("workspace_path", &ListMemoryArgs::workspace_path)};
  }
};

} // namespace morvane::commands::system

// The readers are compiled once, in system/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::system::ExecuteCommandArgs>
read_value<commands::system::ExecuteCommandArgs>(const nlohmann::json&);
extern template Result<commands::system::ExecutePythonArgs>
read_value<commands::system::ExecutePythonArgs>(const nlohmann::json&);
extern template Result<commands::system::ReadSavedPythonArgs>
read_value<commands::system::ReadSavedPythonArgs>(const nlohmann::json&);
extern template Result<commands::system::DeleteSavedPythonArgs>
read_value<commands::system::DeleteSavedPythonArgs>(const nlohmann::json&);
extern template Result<commands::system::ListSavedPythonArgs>
read_value<commands::system::ListSavedPythonArgs>(const nlohmann::json&);
extern template Result<commands::system::PatchSavedPythonArgs>
read_value<commands::system::PatchSavedPythonArgs>(const nlohmann::json&);
extern template Result<commands::system::LintArgs> read_value<commands::system::LintArgs>(const nlohmann::json&);
extern template Result<commands::system::NotifyArgs> read_value<commands::system::NotifyArgs>(const nlohmann::json&);
extern template Result<commands::system::RunTestsArgs>
read_value<commands::system::RunTestsArgs>(const nlohmann::json&);
extern template Result<commands::system::SqlQueryArgs>
read_value<commands::system::SqlQueryArgs>(const nlohmann::json&);
extern template Result<commands::system::DiffFilesArgs>
read_value<commands::system::DiffFilesArgs>(const nlohmann::json&);
extern template Result<commands::system::GetEnvVarArgs>
read_value<commands::system::GetEnvVarArgs>(const nlohmann::json&);
extern template Result<commands::system::NpmInstallArgs>
read_value<commands::system::NpmInstallArgs>(const nlohmann::json&);
extern template Result<commands::system::SaveMemoryArgs>
read_value<commands::system::SaveMemoryArgs>(const nlohmann::json&);
extern template Result<commands::system::DeleteMemoryArgs>
read_value<commands::system::DeleteMemoryArgs>(const nlohmann::json&);
extern template Result<commands::system::RecallMemoryArgs>
read_value<commands::system::RecallMemoryArgs>(const nlohmann::json&);
extern template Result<commands::system::HttpRequestArgs>
read_value<commands::system::HttpRequestArgs>(const nlohmann::json&);
extern template Result<commands::system::GetSystemInfoArgs>
read_value<commands::system::GetSystemInfoArgs>(const nlohmann::json&);
extern template Result<commands::system::GetGitDiffArgs>
read_value<commands::system::GetGitDiffArgs>(const nlohmann::json&);
} // namespace morvane::json
