// The tool arms of this folder: the code runners and stores: the memory tools, the Python runner and the saved scripts,
// file comparison and the SQL tool. Each arm reads its arguments, picks the local body or the SSH body from the call's
// workspace, and answers the body's value or its failure text unchanged.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "system/file_compare.hpp"
#include "system/memory_store.hpp"
#include "system/python_runner.hpp"
#include "system/saved_python.hpp"
#include "system/sql_query.hpp"
#include "system/system_tool_args.hpp"
#include "system/tool_formatters.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"

namespace morvane::system {

namespace {

using namespace commands::system;
using commands::tool_executor::run_blocking;
using commands::tool_executor::to_result;
using commands::tool_executor::tool;
using commands::tool_executor::ToolContext;
using commands::tool_executor::ToolTraits;
using nlohmann::json;

Result<json> save_memory_arm(const ToolContext& context, SaveMemoryArgs args, const CancellationToken& token) {
  // No scope given: the call's workspace. An empty one stays empty, which the body stores as global.
  if (!args.workspace_path)
    args.workspace_path = context.workspace_path;
  return save_memory(args, token);
}

Result<json> recall_memory_arm(const ToolContext&, RecallMemoryArgs args, const CancellationToken& token) {
  return recall_memory(args, token);
}

Result<json> list_memory_arm(const ToolContext&, ListMemoryArgs args, const CancellationToken& token) {
  return list_memory(args.category, args.workspace_path, token);
}

Result<json> delete_memory_arm(const ToolContext&, DeleteMemoryArgs args, const CancellationToken& token) {
  return delete_memory(args, token);
}

Result<json> execute_python_arm(const ToolContext& context, ExecutePythonArgs args, const CancellationToken& token) {
  auto executor = MORVANE_TRY(context.executor(token));
  return to_result(execute_python(context.app, args, std::move(executor), token));
}

Result<json> read_saved_python_arm(const ToolContext&, ReadSavedPythonArgs args, const CancellationToken& token) {
  return run_blocking([&] { return to_result(read_saved_python(args.name, token)); });
}

Result<json> list_saved_python_arm(const ToolContext&, ListSavedPythonArgs args, const CancellationToken& token) {
  return run_blocking([&] { return to_result(list_saved_python(args, token)); });
}

Result<json> patch_saved_python_arm(const ToolContext&, PatchSavedPythonArgs args, const CancellationToken& token) {
  return run_blocking([&] { return to_result(patch_saved_python(args, token)); });
}

Result<json> delete_saved_python_arm(const ToolContext&, DeleteSavedPythonArgs args, const CancellationToken& token) {
  return run_blocking([&] { return to_result(delete_saved_python(args.name, token)); });
}

Result<json> diff_files_arm(const ToolContext& context, DiffFilesArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return to_result(diff_files(args, *executor, token));
}

Result<json> sql_query_arm(const ToolContext& context, SqlQueryArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return to_result(sql_query(args, *executor, token));
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  table.add(tool<SaveMemoryArgs, &save_memory_arm>("save_memory").rendered_by(tf::format_ack));
  table.add(tool<RecallMemoryArgs, &recall_memory_arm>("recall_memory").rendered_by(tf::format_recalled_memories));
  table.add(tool<ListMemoryArgs, &list_memory_arm>("list_memory").rendered_by(tf::format_memory_list));
  table.add(tool<DeleteMemoryArgs, &delete_memory_arm>("delete_memory").rendered_by(tf::format_ack));
  table.add(tool<ExecutePythonArgs, &execute_python_arm>("execute_python", ToolTraits{.needs_call_id = true}));
  table.add(tool<ReadSavedPythonArgs, &read_saved_python_arm>("read_saved_python"));
  table.add(tool<ListSavedPythonArgs, &list_saved_python_arm>("list_saved_python"));
  table.add(tool<PatchSavedPythonArgs, &patch_saved_python_arm>("patch_saved_python"));
  table.add(tool<DeleteSavedPythonArgs, &delete_saved_python_arm>("delete_saved_python"));
  table.add(tool<DiffFilesArgs, &diff_files_arm>("diff_files").rendered_by(tf::string_passthrough));
  table.add(tool<SqlQueryArgs, &sql_query_arm>("sql_query").rendered_by(tf::format_sql_query));
}

} // namespace morvane::system
