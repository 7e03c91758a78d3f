// The `semantic_search` tool: always the call's own workspace (its path and profile), never a folder the model names.

#include "semantic/semantic_index.hpp"
#include "semantic/tool_args.hpp"
#include "semantic/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::semantic {

namespace {

using commands::tool_executor::run_blocking;
using commands::tool_executor::ToolContext;

Result<std::vector<SemanticHit>> semantic_search_arm(const ToolContext& context, SemanticSearchArgs args,
                                                     const CancellationToken& token) {
  return run_blocking([&] {
    return semantic_search(context.app, args.query, context.workspace_profile_id, context.workspace_path,
                           args.search_path, token);
  });
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  // No renderer of its own: the model and the interface read the hits as the list of objects they are (the shared
  // rules leave such a list as JSON), and no hits as "(empty)".
  table.add(commands::tool_executor::tool<SemanticSearchArgs, std::vector<SemanticHit>, &semantic_search_arm>(
      "semantic_search"));
}

} // namespace morvane::semantic
