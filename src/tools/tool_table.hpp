#pragma once

// The tool table: one row per built-in tool, the only place the executor and the agent loop learn anything about
// a tool by name.
//
// A row holds the tool's name, its traits (what the loop does around the call), its arm, which reads the tool's
// arguments and runs it, and its rendering, which turns a success into the text the model reads. Each tool family
// registers its rows from its own folder: `morvane::<folder>::add_tools`, declared in the folder's tool_rows.hpp,
// defined in its tools.cpp and called from src/app/setup.cpp. A tool whose family has not landed has a row without an
// arm (src/tools/tools.cpp) and answers "Tool {name} not implemented in tool_executor".
//
//   // files/tools.cpp
//   Result<nlohmann::json> read_file_arm(const ToolContext& context, ReadFileArgs args, const CancellationToken&);
//   void add_tools(ToolTable& table) {
//     table.add(tool<ReadFileArgs, &read_file_arm>("read_file"));
//     // A lenient record (tools/lenient_args.hpp): the row never refuses its arguments.
//     table.add(tool<FetchUrlAsMarkdownArgs, &fetch_url_as_markdown_arm>("fetch_url_as_markdown"));
//     table.add(tool<SaveAsArgs, &save_as_arm>("save_as").rendered_by(tool_formatter::format_save_as));
//   }
//
// Arms answer the plain result (a JSON value) or the failure text; they never render: the agent-loop entry and
// `call_mcp_tool` render once with the rendering of the row they found (tools/execute_tool.hpp). Names of MCP
// servers' tools ("mcp__server__tool") have no row: they go to the MCP branch that src/mcp sets on the table, and
// share one set of traits and one rendering.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/deserialize_args.hpp"
#include "tools/lenient_args.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_formatter.hpp"

namespace morvane::commands::tool_executor {

// What a finished call marks in the run's conversation; the loop tags the call's turn with it.
enum class Milestone { none, file_write, tool_chain_complete };

struct ToolTraits {
  // The call's id is added to its arguments as "call_id" (tools whose output streams to the interface by call).
  bool needs_call_id = false;
  // The action of the task-update event sent after the call; none for tools that do not change tasks.
  std::optional<std::string_view> task_action;
  // The call's result is the changed task record, sent with the task-update event.
  bool carries_task = false;
  // MCP tools: the result is read as an MCP tool result (its text parts) and an error result is reported.
  bool mcp = false;
  // The milestone of a call, from its arguments; null for none.
  Milestone (*milestone)(const nlohmann::json& args) = nullptr;
  // The tool is offered to a plain chat (outside agent mode), which is offered no other tool: it only looks things
  // up and changes nothing.
  bool offered_outside_agent_mode = false;
};

// The milestone of the tools that write a whole file.
Milestone writes_a_file(const nlohmann::json& args);

// Runs one call: the arguments as the executor received them; the plain result, not rendered.
using ToolHandler = std::function<Result<nlohmann::json>(const ToolContext& context, const nlohmann::json& args,
                                                         const CancellationToken& token)>;

struct ToolRow {
  std::string_view name;
  ToolTraits traits;
  // The argument record's name ("ReadFileArgs"); empty for a pending row.
  std::string_view args_record;
  // Empty for a tool whose family has not landed.
  ToolHandler run;
  // How a success is rendered for the model: by default the shared rules and the fallback alone.
  tool_formatter::Rendering rendering;

  // The row with its results rendered by `formatter` after the shared rules.
  ToolRow rendered_by(tool_formatter::Formatter formatter) && {
    rendering.formatter = formatter;
    return std::move(*this);
  }
  // The row with its results handed to the model as the JSON they are.
  ToolRow kept_as_json() && {
    rendering.keeps_json = true;
    return std::move(*this);
  }
};

// One call of an MCP server's tool: the server id and the tool name split from "mcp__{server}__{tool}".
using McpCall = std::function<Result<nlohmann::json>(const ToolContext& context, const std::string& server_id,
                                                     const std::string& tool_name, const nlohmann::json& args,
                                                     const CancellationToken& token)>;

// The MCP branch, set by src/mcp. Both calls answer the MCP client's value unchanged.
struct McpBranch {
  // Calls of the agent loop and of `execute_tool`: through the workspace profile's firewall.
  McpCall guarded;
  // Calls of the interface (`call_mcp_tool`): straight to the client.
  McpCall direct;
  // Renders an MCP tool's result (its content blocks) for the model on the agent road.
  tool_formatter::Formatter formatter = nullptr;
};

// The server id and tool name of an MCP tool name: "mcp__", then the text up to the first "__" after it (the
// server id), then the rest (the tool name, which may hold "__" itself); both must be non-empty.
struct McpToolName {
  std::string server_id;
  std::string tool_name;
};

// What the one look-up of a call's name finds.
struct FoundTool {
  // The row of a built-in tool (or of the tool an alias names); null for an MCP server's tool and an unknown name.
  const ToolRow* row = nullptr;
  // The server and tool of an MCP server's tool name; none for any other name.
  std::optional<McpToolName> mcp;
  // The row's traits; the shared traits of MCP tools for a name starting "mcp__" without a row; none otherwise.
  ToolTraits traits;
  // The row's rendering; the MCP branch's formatter for an MCP server's tool; the shared rules alone otherwise.
  tool_formatter::Rendering rendering;
};

class ToolTable {
public:
  // Adds a row; a row of the same name (the pending row of a family that lands) is replaced, so a name has one row.
  void add(ToolRow row);
  // `alias` runs the row of `name` (whatever row `name` has when the call comes), with the same traits.
  void add_alias(std::string_view alias, std::string_view name);
  // The row of a name or of an alias; null for any other name. Matching is exact.
  const ToolRow* find(std::string_view name) const;
  // Everything the table knows of a name: an MCP tool name goes to the MCP branch, any other to its row.
  FoundTool lookup(std::string_view name) const;
  const std::vector<ToolRow>& rows() const { return rows_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& aliases() const { return aliases_; }

  void set_mcp_branch(McpBranch branch) { mcp_ = std::move(branch); }
  const McpBranch& mcp_branch() const { return mcp_; }

private:
  std::vector<ToolRow> rows_;
  std::vector<std::pair<std::string_view, std::string_view>> aliases_;
  McpBranch mcp_;
};

// "mcp__…": the prefix alone decides the traits, as the loop always has.
bool is_mcp_tool(std::string_view name);

std::optional<McpToolName> parse_mcp_tool_name(std::string_view name);

// The process's table: the pending rows of src/tools and of every family set-up registered. Families register
// once, before the first call (src/app/setup.cpp); the table is read-only afterwards.
ToolTable& tool_table();

// A row whose arm reads `Args` from the call's arguments (failing with the reader's sentence to the model; a
// lenient record, tools/lenient_args.hpp, never fails) and then runs `Handler(context, args, token)`.
template <json::RecordType Args, Result<nlohmann::json> (*Handler)(const ToolContext&, Args, const CancellationToken&)>
ToolRow tool(std::string_view name, ToolTraits traits = {}) {
  return ToolRow{name, traits, Args::json_name,
                 [name](const ToolContext& context, const nlohmann::json& args,
                        const CancellationToken& token) -> Result<nlohmann::json> {
                   if constexpr (LenientRecord<Args>) {
                     return Handler(context, read_lenient<Args>(args), token);
                   } else {
                     auto read = MORVANE_TRY(deserialize_args<Args>(args, name));
                     return Handler(context, std::move(read), token);
                   }
                 }};
}

// The row of a tool whose family has not landed.
inline ToolRow pending_tool(std::string_view name, ToolTraits traits = {}) {
  return ToolRow{name, traits, {}, {}};
}

// The pending rows (src/tools/tools.cpp).
void add_tools(ToolTable& table);

} // namespace morvane::commands::tool_executor
