// The git tools' rows: each runs its operation through the run's workspace executor (a failed choice of executor
// fails the call and runs nothing).

#include <nlohmann/json.hpp>

#include "git/tool_arms.hpp"
#include "git/tool_rows.hpp"
#include "tools/tool_table.hpp"

namespace morvane::git {

void add_tools(commands::tool_executor::ToolTable& table) {
  using commands::tool_executor::ToolContext;
  for (std::string_view name : git_tool_names()) {
    table.add(commands::tool_executor::ToolRow{name,
                                               {},
                                               "json",
                                               [name](const ToolContext& context, const nlohmann::json& args,
                                                      const CancellationToken& token) -> Result<nlohmann::json> {
                                                 auto executor = context.executor(token);
                                                 if (!executor)
                                                   return tl::unexpected(std::move(executor.error()));
                                                 return run_git_tool(name, args, **executor, token);
                                               }});
  }
}

} // namespace morvane::git
