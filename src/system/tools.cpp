// The system family's tools, registered in one list: the command tool, the code runners and stores (the memory
// tools, the Python runner and the saved scripts, file comparison, the SQL tool), the developer tools (linters, tests,
// npm, .env values, code metrics, ports, processes, HTTP requests) and the desktop and statistics tools.
//
// Each arm reads its record and answers its body's record or failure unchanged. The bodies that act on the workspace
// run through the call's workspace executor (a failed choice is the call's failure, never a run on this machine
// instead); the desktop and statistics tools, and code metrics, always act on this machine, also for an SSH
// workspace.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "system/code_metrics.hpp"
#include "system/desktop.hpp"
#include "system/env_vars.hpp"
#include "system/execute_command.hpp"
#include "system/file_compare.hpp"
#include "system/http_request.hpp"
#include "system/lint.hpp"
#include "system/memory_store.hpp"
#include "system/npm.hpp"
#include "system/process_stats.hpp"
#include "system/processes.hpp"
#include "system/python_runner.hpp"
#include "system/saved_python.hpp"
#include "system/sql_query.hpp"
#include "system/system_tool_args.hpp"
#include "system/test_runner.hpp"
#include "system/tool_formatters.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"

namespace morvane::system {

namespace {

using namespace commands::system;
using commands::tool_executor::Acknowledgement;
using commands::tool_executor::run_blocking;
using commands::tool_executor::ToolContext;
using Executor = workspace_executor::WorkspaceExecutor;

// --- the command tool and the code runners and stores ---------------------------------------------------------------

Result<std::string> execute_command_arm(const ToolContext& context, ExecuteCommandArgs args,
                                        const CancellationToken& token) {
  // Without the application's running-call map (a caller outside an application), the run registers in a map of
  // its own: it still streams and times out, only `abort_tool` cannot reach it.
  providers::AbortHandles unregistered;
  providers::AbortHandles& running =
      context.tool_state && context.tool_state->calls ? *context.tool_state->calls : unregistered;
  auto executor = MORVANE_TRY(context.executor(token));
  return execute_command(args, std::move(executor), context.app, running, token);
}

Result<Acknowledgement> save_memory_arm(const ToolContext& context, SaveMemoryArgs args,
                                        const CancellationToken& token) {
  // No scope given: the call's workspace. An empty one stays empty, which the body stores as global.
  if (!args.workspace_path)
    args.workspace_path = context.workspace_path;
  return save_memory(args, token);
}

Result<RecalledMemories> recall_memory_arm(const ToolContext&, RecallMemoryArgs args, const CancellationToken& token) {
  return recall_memory(args, token);
}

Result<MemoryList> list_memory_arm(const ToolContext&, ListMemoryArgs args, const CancellationToken& token) {
  return list_memory(args.category, args.workspace_path, token);
}

Result<Acknowledgement> delete_memory_arm(const ToolContext&, DeleteMemoryArgs args, const CancellationToken& token) {
  return delete_memory(args, token);
}

Result<std::string> execute_python_arm(const ToolContext& context, ExecutePythonArgs args,
                                       const CancellationToken& token) {
  auto executor = MORVANE_TRY(context.executor(token));
  return execute_python(context.app, args, std::move(executor), token);
}

Result<std::string> read_saved_python_arm(const ToolContext&, ReadSavedPythonArgs args,
                                          const CancellationToken& token) {
  return run_blocking([&] { return read_saved_python(args.name, token); });
}

Result<std::string> list_saved_python_arm(const ToolContext&, ListSavedPythonArgs args,
                                          const CancellationToken& token) {
  return run_blocking([&] { return list_saved_python(args, token); });
}

Result<std::string> patch_saved_python_arm(const ToolContext&, PatchSavedPythonArgs args,
                                           const CancellationToken& token) {
  return run_blocking([&] { return patch_saved_python(args, token); });
}

Result<std::string> delete_saved_python_arm(const ToolContext&, DeleteSavedPythonArgs args,
                                            const CancellationToken& token) {
  return run_blocking([&] { return delete_saved_python(args.name, token); });
}

Result<DiffFilesResult> diff_files_arm(Executor& executor, DiffFilesArgs args, const CancellationToken& token) {
  return diff_files(args, executor, token);
}

Result<SqlQueryResult> sql_query_arm(Executor& executor, SqlQueryArgs args, const CancellationToken& token) {
  return sql_query(args, executor, token);
}

// --- the developer tools --------------------------------------------------------------------------------------------

Result<LintResult> lint_arm(Executor& executor, LintArgs args, const CancellationToken& token) {
  return lint(args, executor, token);
}

Result<TestResult> run_tests_arm(Executor& executor, RunTestsArgs args, const CancellationToken& token) {
  return run_tests(args, executor, token);
}

Result<NpmInstallResult> npm_install_arm(Executor& executor, NpmInstallArgs args, const CancellationToken& token) {
  return npm_install(args, executor, token);
}

Result<std::vector<NpmPackage>> npm_list_arm(Executor& executor, NpmListArgs args, const CancellationToken& token) {
  return npm_list(args.cwd, executor, token);
}

Result<EnvVariable> get_env_var_arm(Executor& executor, GetEnvVarArgs args, const CancellationToken& token) {
  return get_env_var(args, executor, token);
}

Result<EnvVariables> list_env_vars_arm(Executor& executor, ListEnvVarsArgs args, const CancellationToken& token) {
  return list_env_vars(args.cwd, executor, token);
}

// Always this machine's folder, also in an SSH workspace.
Result<CodeMetrics> code_metrics_arm(const ToolContext& context, CodeMetricsArgs args, const CancellationToken&) {
  return code_metrics(args.path.value_or(context.workspace_path), context.workspace_path);
}

Result<PortCheckResult> port_check_arm(Executor& executor, PortCheckArgs args, const CancellationToken& token) {
  return port_check(static_cast<std::uint16_t>(args.port & 0xFFFF), executor, token);
}

Result<std::vector<ProcessInfo>> process_list_arm(Executor& executor, ProcessListArgs args,
                                                  const CancellationToken& token) {
  return process_list(args.filter, executor, token);
}

Result<Acknowledgement> kill_process_arm(const ToolContext& context, KillProcessArgs args,
                                         const CancellationToken& token) {
  // An absent or malformed id, or one past 32 bits (which would be cut to another process's id), names no process
  // the caller asked for: nothing is signalled.
  if (!args.pid || *args.pid > std::numeric_limits<std::uint32_t>::max())
    return fail_text("Refusing to signal a process: 'pid' must be a process id between 1 and 2147483647");
  const auto id = static_cast<std::uint32_t>(*args.pid);
  const auto executor = MORVANE_TRY(context.executor(token));
  MORVANE_TRY(kill_process(id, args.force, *executor, token));
  return Acknowledgement{fmt::format("Killed process {}", id)};
}

Result<HttpResponse> http_request_arm(Executor& executor, HttpRequestArgs args, const CancellationToken& token) {
  return http_request(args, executor, token);
}

// --- the desktop and statistics tools -------------------------------------------------------------------------------

Result<std::string> get_system_info_arm(const ToolContext&, GetSystemInfoArgs, const CancellationToken&) {
  return run_blocking([] { return Result<std::string>(get_system_info()); });
}

Result<std::string> get_app_memory_stats_arm(const ToolContext&, GetAppMemoryStatsArgs, const CancellationToken&) {
  return run_blocking([] { return Result<std::string>(get_app_memory_stats_text()); });
}

// A missing or non-text target is the empty text, which the body refuses.
Result<std::string> open_arm(const ToolContext& context, OpenArgs args, const CancellationToken&) {
  return run_blocking([&] { return open_with_default_app(context.workspace_path, args.target); });
}

Result<Acknowledgement> notify_arm(const ToolContext& context, NotifyArgs args, const CancellationToken&) {
  return notify(context.app, args);
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  using commands::tool_executor::executor_tool;
  using commands::tool_executor::render_acknowledgement;
  using commands::tool_executor::tool;
  using commands::tool_executor::ToolTraits;
  using Text = std::string;
  const ToolTraits streams{.needs_call_id = true};
  // Texts reach the model as they are; records without a rendering of their own as their JSON.
  table.add(tool<ExecuteCommandArgs, Text, &execute_command_arm>("execute_command", streams));
  table.add(
      tool<SaveMemoryArgs, Acknowledgement, &save_memory_arm>("save_memory").rendered_by(&render_acknowledgement));
  table.add(tool<RecallMemoryArgs, RecalledMemories, &recall_memory_arm>("recall_memory")
                .rendered_by(&tf::format_recalled_memories));
  table.add(tool<ListMemoryArgs, MemoryList, &list_memory_arm>("list_memory").rendered_by(&tf::format_memory_list));
  table.add(tool<DeleteMemoryArgs, Acknowledgement, &delete_memory_arm>("delete_memory")
                .rendered_by(&render_acknowledgement));
  table.add(tool<ExecutePythonArgs, Text, &execute_python_arm>("execute_python", streams));
  table.add(tool<ReadSavedPythonArgs, Text, &read_saved_python_arm>("read_saved_python"));
  table.add(tool<ListSavedPythonArgs, Text, &list_saved_python_arm>("list_saved_python"));
  table.add(tool<PatchSavedPythonArgs, Text, &patch_saved_python_arm>("patch_saved_python"));
  table.add(tool<DeleteSavedPythonArgs, Text, &delete_saved_python_arm>("delete_saved_python"));
  table.add(executor_tool<&diff_files_arm>("diff_files"));
  table.add(executor_tool<&sql_query_arm>("sql_query").rendered_by(&tf::format_sql_query));
  table.add(executor_tool<&lint_arm>("lint").rendered_by(&tf::format_lint));
  table.add(executor_tool<&run_tests_arm>("run_tests").rendered_by(&tf::format_run_tests));
  table.add(executor_tool<&npm_install_arm>("npm_install").rendered_by(&tf::format_npm_install));
  table.add(executor_tool<&npm_list_arm>("npm_list").rendered_by(&tf::format_npm_list));
  table.add(executor_tool<&get_env_var_arm>("get_env_var").rendered_by(&tf::format_env_var));
  table.add(executor_tool<&list_env_vars_arm>("list_env_vars").rendered_by(&tf::format_env_vars));
  table.add(
      tool<CodeMetricsArgs, CodeMetrics, &code_metrics_arm>("code_metrics").rendered_by(&tf::format_code_metrics));
  table.add(executor_tool<&port_check_arm>("port_check").rendered_by(&tf::format_port_check));
  table.add(executor_tool<&process_list_arm>("process_list").rendered_by(&tf::format_process_list));
  table.add(
      tool<KillProcessArgs, Acknowledgement, &kill_process_arm>("kill_process").rendered_by(&render_acknowledgement));
  table.add(executor_tool<&http_request_arm>("http_request").rendered_by(&tf::format_http_response));
  table.add(tool<GetSystemInfoArgs, Text, &get_system_info_arm>("get_system_info"));
  table.add(tool<GetAppMemoryStatsArgs, Text, &get_app_memory_stats_arm>("get_app_memory_stats"));
  table.add(tool<OpenArgs, Text, &open_arm>("open"));
  table.add(tool<NotifyArgs, Acknowledgement, &notify_arm>("notify").rendered_by(&render_acknowledgement));
}

} // namespace morvane::system
