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
//   // git/tools.cpp
//   Result<GitStatus> status_arm(Executor& executor, GitNoArgs, const Token& token);
//   std::string render_status(const GitStatus& status);
//   void add_tools(ToolTable& table) {
//     table.add(executor_tool<&status_arm>("git_status").rendered_by(&render_status));
//     // A lenient record (tools/lenient_args.hpp): the row never refuses its arguments.
//     table.add(tool<SaveAsArgs, SaveAsResult, &save_as_arm>("save_as").rendered_by(&render_save_as));
//   }
//
// The row is typed at both ends: the arm reads its argument record and answers its own result record, and the
// rendering takes that record, so a renamed field fails to compile instead of rendering a default. Arms never render:
// the agent-loop entry and `call_mcp_tool` render once with the rendering of the row they found
// (tools/execute_tool.hpp); the record's JSON is written only where JSON is shown (tools/tool_value.hpp). Rows whose
// value really is JSON (`tool<Args, &arm>`) keep a formatter of JSON values. Names of MCP servers' tools
// ("mcp__server__tool") have no row: they go to the MCP branch that src/mcp sets on the table, and share one set of
// traits and one rendering.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/deserialize_args.hpp"
#include "tools/lenient_args.hpp"
#include "tools/tool_context.hpp"
#include "tools/tool_formatter.hpp"
#include "tools/tool_value.hpp"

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
  // The tool only reads the workspace: it writes no file and runs no command. A call of any other built-in tool may
  // change what an MCP server reads (its files, a database), so the results the MCP servers' reads left in their
  // cache are dropped when it begins and when it ends.
  bool only_reads = false;
};

// The milestone of the tools that write a whole file.
Milestone writes_a_file(const nlohmann::json& args);

// Runs one call: the arguments as the executor received them; the value the arm built, not rendered.
using ToolHandler = std::function<Result<ToolValue>(const ToolContext& context, const nlohmann::json& args,
                                                    const CancellationToken& token)>;

// How a tool's values are rendered for the model.
struct ToolRendering {
  // The row's renderer of its own record, tried first; it declines (nullopt) a value of any other type.
  std::function<tool_formatter::Formatted(const ToolValue& value)> typed;
  // What comes of the value's JSON when the typed renderer declines or there is none: the shared rules, the formatter
  // of a row whose value is JSON (or of the MCP branch), the fallback.
  tool_formatter::Rendering json;

  // The text the model reads (a JSON string), or the value's JSON where no rule made text.
  nlohmann::json render(const ToolValue& value) const;
};

struct ToolRow {
  std::string_view name;
  ToolTraits traits;
  // The argument record's name ("ReadFileArgs"); empty for a pending row.
  std::string_view args_record;
  // Empty for a tool whose family has not landed.
  ToolHandler run;
  // How a success is rendered for the model: by default the shared rules and the fallback alone.
  ToolRendering rendering;

  // The row with its results handed to the model as the JSON they are.
  ToolRow kept_as_json() && {
    rendering.json.keeps_json = true;
    return std::move(*this);
  }
};

// A row whose arm answers an `Out`: `rendered_by` takes a renderer of that very type. A renderer answers the text,
// or a `Formatted` that may decline (nullopt), after which the shared rules read the value's JSON.
template <class Out> struct TypedRow : ToolRow {
  template <class Text> ToolRow rendered_by(Text (*render)(const Out&)) && {
    if constexpr (std::is_same_v<Out, nlohmann::json>) {
      // A JSON value keeps the order it always had: the shared rules first, then the tool's formatter.
      static_assert(std::is_same_v<Text, tool_formatter::Formatted>);
      rendering.json.formatter = render;
    } else {
      rendering.typed = [render](const ToolValue& value) -> tool_formatter::Formatted {
        const Out* out = value.get<Out>();
        if (!out)
          return std::nullopt;
        return render(*out);
      };
    }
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
  // Drops every cached result of the MCP servers' reads: a built-in tool may have changed what they read.
  std::function<void(const ToolContext& context)> forget_results;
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
  ToolRendering rendering;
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

// The process's table: the pending rows of src/tools, then every family's rows, added by the function set-up names
// with `set_tool_families` before any call can run (src/app/setup.cpp). The table is built at its first use, which
// is an agent run or the Tools panel, not the start; it is read-only afterwards.
ToolTable& tool_table();
void set_tool_families(void (*add)(ToolTable&));

// A row whose arm reads `Args` from the call's arguments (failing with the reader's sentence to the model; a
// lenient record, tools/lenient_args.hpp, never fails) and then runs `Arm(context, args, token)`, which answers an
// `Out` (void: a body that answers nothing, whose value is null).
template <json::RecordType Args, class Out, Result<Out> (*Arm)(const ToolContext&, Args, const CancellationToken&)>
TypedRow<Out> tool(std::string_view name, ToolTraits traits = {}) {
  return TypedRow<Out>{ToolRow{name, traits, Args::json_name,
                               [name](const ToolContext& context, const nlohmann::json& args,
                                      const CancellationToken& token) -> Result<ToolValue> {
                                 Args read;
                                 if constexpr (LenientRecord<Args>)
                                   read = read_lenient<Args>(args);
                                 else
                                   read = MORVANE_TRY(deserialize_args<Args>(args, name));
                                 if constexpr (std::is_void_v<Out>) {
                                   MORVANE_TRY(Arm(context, std::move(read), token));
                                   return ToolValue();
                                 } else {
                                   return ToolValue(MORVANE_TRY(Arm(context, std::move(read), token)));
                                 }
                               }}};
}

// A row whose arm answers a JSON value.
template <json::RecordType Args, Result<nlohmann::json> (*Arm)(const ToolContext&, Args, const CancellationToken&)>
TypedRow<nlohmann::json> tool(std::string_view name, ToolTraits traits = {}) {
  return tool<Args, nlohmann::json, Arm>(name, traits);
}

// The row of a tool whose family has not landed.
inline ToolRow pending_tool(std::string_view name, ToolTraits traits = {}) {
  return ToolRow{name, traits, {}, {}};
}

// The pending rows (src/tools/tools.cpp).
void add_tools(ToolTable& table);

} // namespace morvane::commands::tool_executor
