// The git tools' rows. Every call asks afresh whether its workspace belongs to an SSH profile: then the operation
// runs through that workspace's executor (a failed look-up fails the call and runs nothing locally), else on the
// workspace folder here.

#include <nlohmann/json.hpp>

#include "git/tool_arms.hpp"
#include "git/tool_rows.hpp"
#include "tools/tool_table.hpp"
#include "workspace/remote_router.hpp"

namespace morvane::git {

void add_tools(commands::tool_executor::ToolTable& table) {
  using commands::tool_executor::ToolContext;
  for (std::string_view name : git_tool_names()) {
    table.add(commands::tool_executor::ToolRow{
        name,
        {},
        "json",
        [name](const ToolContext& context, const nlohmann::json& args,
               const CancellationToken& token) -> Result<nlohmann::json> {
          auto executor = commands::remote_router::executor_for_path(context.app, context.workspace_path, token);
          if (!executor)
            return tl::unexpected(std::move(executor.error()));
          return run_git_tool(name, args, *executor, context.workspace_path, token);
        }});
  }
}

} // namespace morvane::git
