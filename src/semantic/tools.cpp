// The `semantic_search` tool: always the call's own workspace (its path and profile), never a folder the model names.

#include <nlohmann/json.hpp>

#include "semantic/semantic_index.hpp"
#include "semantic/tool_args.hpp"
#include "semantic/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::semantic {

namespace {

using commands::tool_executor::run_blocking;
using commands::tool_executor::ToolContext;
using nlohmann::json;

Result<json> semantic_search_arm(const ToolContext& context, SemanticSearchArgs args, const CancellationToken& token) {
  return run_blocking([&]() -> Result<json> {
    auto found = MORVANE_TRY(semantic_search(context.app, args.query, context.workspace_profile_id,
                                             context.workspace_path, args.search_path, token));
    return json::parse(found);
  });
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  table.add(commands::tool_executor::tool<SemanticSearchArgs, &semantic_search_arm>("semantic_search")
                .rendered_by(tf::string_passthrough));
}

} // namespace morvane::semantic
