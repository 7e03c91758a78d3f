// The arms of the system tools. The desktop and statistics tools always act on this machine, also for an SSH
// workspace; `execute_command` leaves the choice between this machine and the workspace's host to its body.

#include <string>

#include <nlohmann/json.hpp>

#include "system/desktop.hpp"
#include "system/execute_command.hpp"
#include "system/process_stats.hpp"
#include "system/system_tool_args.hpp"
#include "system/tool_formatters.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::system {

namespace {

namespace sys = commands::system;
namespace tool_executor = commands::tool_executor;
using tool_executor::ToolContext;

Result<nlohmann::json> execute_command_arm(const ToolContext& context, sys::ExecuteCommandArgs args,
                                           const CancellationToken& token) {
  // Without the application's running-call map (a caller outside an application), the run registers in a map of
  // its own: it still streams and times out, only `abort_tool` cannot reach it.
  providers::AbortHandles unregistered;
  providers::AbortHandles& running =
      context.tool_state && context.tool_state->calls ? *context.tool_state->calls : unregistered;
  auto executor = MORVANE_TRY(context.executor(token));
  return tool_executor::to_result(sys::execute_command(args, std::move(executor), context.app, running, token));
}

Result<nlohmann::json> get_system_info_arm(const ToolContext&, sys::GetSystemInfoArgs, const CancellationToken&) {
  return tool_executor::run_blocking([] { return Result<nlohmann::json>(sys::get_system_info()); });
}

Result<nlohmann::json> get_app_memory_stats_arm(const ToolContext&, sys::GetAppMemoryStatsArgs,
                                                const CancellationToken&) {
  return tool_executor::run_blocking([] { return Result<nlohmann::json>(sys::get_app_memory_stats_text()); });
}

// A missing or non-text target is the empty text, which the body refuses.
Result<nlohmann::json> open_arm(const ToolContext& context, sys::OpenArgs args, const CancellationToken&) {
  return tool_executor::run_blocking(
      [&] { return tool_executor::to_result(sys::open_with_default_app(context.workspace_path, args.target)); });
}

Result<nlohmann::json> notify_arm(const ToolContext& context, sys::NotifyArgs args, const CancellationToken&) {
  return tool_executor::to_result(sys::notify(context.app, args));
}

} // namespace

void add_service_tools(tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  using tool_executor::tool;
  using tool_executor::ToolTraits;
  table.add(tool<sys::ExecuteCommandArgs, &execute_command_arm>("execute_command", ToolTraits{.needs_call_id = true}));
  table.add(tool<sys::GetSystemInfoArgs, &get_system_info_arm>("get_system_info").rendered_by(tf::format_system_info));
  table.add(tool<sys::GetAppMemoryStatsArgs, &get_app_memory_stats_arm>("get_app_memory_stats"));
  table.add(tool<sys::OpenArgs, &open_arm>("open"));
  table.add(tool<sys::NotifyArgs, &notify_arm>("notify").rendered_by(tf::format_ack));
}

} // namespace morvane::system
