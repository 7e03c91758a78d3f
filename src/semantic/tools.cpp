// The `semantic_search` tool: always the call's own workspace (its path and profile), never a folder the model names.

#include <nlohmann/json.hpp>

#include "semantic/semantic_index.hpp"
#include "semantic/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::semantic {

namespace {

using commands::tool_executor::run_blocking;
using commands::tool_executor::ToolContext;
using nlohmann::json;

Result<json> semantic_search_arm(const ToolContext& context, const json& args, const CancellationToken& token) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
      return std::nullopt;
    return args[key].get<std::string>();
  };
  return run_blocking([&]() -> Result<json> {
    auto found = semantic_search(context.app, text("query").value_or(""), context.workspace_profile_id,
                                 context.workspace_path, text("search_path"), token);
    if (!found)
      return tl::unexpected(found.error());
    return json::parse(*found);
  });
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  table.add(commands::tool_executor::raw_tool<&semantic_search_arm>("semantic_search"));
}

} // namespace morvane::semantic
