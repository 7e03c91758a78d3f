// The arms of the developer and system tools: each reads its arguments and runs its body on the call's workspace
// executor (a failed choice is the call's failure, never a run on this machine instead); code metrics always reads
// this machine's folder.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/code_metrics.hpp"
#include "system/dev_tool_rows.hpp"
#include "system/env_vars.hpp"
#include "system/http_request.hpp"
#include "system/lint.hpp"
#include "system/npm.hpp"
#include "system/processes.hpp"
#include "system/system_tool_args.hpp"
#include "system/test_runner.hpp"
#include "system/tool_formatters.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "workspace/executor.hpp"

namespace morvane::system {

namespace {

using namespace commands::system;
namespace te = commands::tool_executor;
using Json = nlohmann::json;
using Executor = std::shared_ptr<workspace_executor::WorkspaceExecutor>;

// The pattern of the arms that need an executor: obtain it for this call, run the tool's body on
// it, and turn the typed result into JSON for the table. MORVANE_TRY leaves the arm with the
// executor's error, so the body never starts without one.
Result<Json> lint_arm(const te::ToolContext& context, LintArgs args, const CancellationToken& token) {
  // The handle stays in a local until the arm returns, because the body is given only the object
  // behind it.
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(lint(args, *executor, token));
}

// The token goes both to the choice of executor and to the test run, so cancelling reaches either
// stage.
Result<Json> run_tests_arm(const te::ToolContext& context, RunTestsArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(run_tests(args, *executor, token));
}

Result<Json> npm_install_arm(const te::ToolContext& context, NpmInstallArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  // The body's result is returned directly here, without the to_result step of the lint arm.
  return npm_install(args, *executor, token);
}

Result<Json> npm_list_arm(const te::ToolContext& context, NpmListArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(npm_list(args.cwd, *executor, token));
}

// The whole argument record is passed on, since the body needs the variable's name as well as the
// folder; listing needs the folder alone.
Result<Json> get_env_var_arm(const te::ToolContext& context, GetEnvVarArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return get_env_var(args, *executor, token);
}

Result<Json> list_env_vars_arm(const te::ToolContext& context, ListEnvVarsArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return list_env_vars(args.cwd, *executor, token);
}

// Always this machine's folder, also in an SSH workspace.
Result<Json> code_metrics_arm(const te::ToolContext& context, CodeMetricsArgs args, const CancellationToken&) {
  // Only an absent path falls back to the workspace folder; an empty one counts as given and is
  // passed on as it is. The workspace goes along as a second argument in both cases.
  return te::to_result(code_metrics(args.path.value_or(context.workspace_path), context.workspace_path));
}

Result<Json> port_check_arm(const te::ToolContext& context, PortCheckArgs args, const CancellationToken& token) {
  // Keeps the low 16 bits, so 80 stays 80 and 65616 (65536 + 80) is checked as port 80.
  const auto port = static_cast<std::uint16_t>(args.port & 0xFFFF);
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(port_check(port, *executor, token));
}

Result<Json> process_list_arm(const te::ToolContext& context, ProcessListArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(process_list(args.filter, *executor, token));
}

Result<Json> kill_process_arm(const te::ToolContext& context, KillProcessArgs args, const CancellationToken& token) {
  // An absent or malformed id, or one past 32 bits (which would be cut to another process's id), names no process
  // the caller asked for: nothing is signalled.
  if (!args.pid || *args.pid > std::numeric_limits<std::uint32_t>::max())
    return fail_text("Refusing to signal a process: 'pid' must be a process id between 1 and 2147483647");
  // The check above leaves nothing larger than 4294967295, so this cast cannot change the id. It
  // must stay after that check.
  const auto id = static_cast<std::uint32_t>(*args.pid);
  const auto executor = MORVANE_TRY(context.executor(token));
  // A failed kill returns here with its own error, so the success message below is built only once
  // kill_process has reported success.
  MORVANE_TRY(kill_process(id, args.force, *executor, token));
  // This arm writes its JSON by hand instead of converting a record, and its row in the table has
  // no formatter, so a change to these two keys has no matching formatter to update here.
  return Json{{"message", fmt::format("Killed process {}", id)}, {"success", true}};
}

Result<Json> http_request_arm(const te::ToolContext& context, HttpRequestArgs args, const CancellationToken& token) {
  const auto executor = MORVANE_TRY(context.executor(token));
  return te::to_result(http_request(args, *executor, token));
}

} // namespace

// Each row ties a tool name to its argument type and its arm at compile time, and rendered_by
// attaches the function that formats the result. The argument type named in a row has to be the
// one its arm takes. A new tool needs both an arm above and a row here.
void add_dev_tools(te::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  table.add(te::tool<LintArgs, &lint_arm>("lint").rendered_by(tf::format_lint));
  table.add(te::tool<RunTestsArgs, &run_tests_arm>("run_tests").rendered_by(tf::format_run_tests));
  table.add(te::tool<NpmInstallArgs, &npm_install_arm>("npm_install").rendered_by(tf::format_npm_install));
  table.add(te::tool<NpmListArgs, &npm_list_arm>("npm_list").rendered_by(tf::format_npm_list));
  table.add(te::tool<GetEnvVarArgs, &get_env_var_arm>("get_env_var").rendered_by(tf::format_env_var));
  table.add(te::tool<ListEnvVarsArgs, &list_env_vars_arm>("list_env_vars").rendered_by(tf::format_env_vars));
  table.add(te::tool<CodeMetricsArgs, &code_metrics_arm>("code_metrics").rendered_by(tf::format_code_metrics));
  table.add(te::tool<PortCheckArgs, &port_check_arm>("port_check").rendered_by(tf::format_port_check));
  table.add(te::tool<ProcessListArgs, &process_list_arm>("process_list").rendered_by(tf::format_process_list));
  table.add(te::tool<KillProcessArgs, &kill_process_arm>("kill_process"));
  table.add(te::tool<HttpRequestArgs, &http_request_arm>("http_request").rendered_by(tf::format_http_response));
}

} // namespace morvane::system
