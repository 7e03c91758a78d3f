// The execution of an answer's tool calls: what the executor receives, what the window and the interface get.

#include <gtest/gtest.h>

#include "tasks/task_record.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_table.hpp"
#include "workspace/workspace_choice.hpp"
#include "json/read.hpp"

#include "agent/tool_calls.hpp"
#include "loop_fixture.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;
using morvane::commands::agent::ToolCall;
using morvane::commands::tool_executor::ToolAnswer;
using morvane::commands::tool_executor::ToolValue;
namespace cw = morvane::commands::agent::context_window;

// Fixture that runs one tool call at a time through execute_tool_calls against a scripted
// executor, then looks at the executor's call list, the turns in the window and the events in the
// recorder. All three live for the whole test, so they gather entries from case to case and the
// checks look at the newest ones.
class ToolCalls : public ::testing::Test {
protected:
  void SetUp() override {
    handles.chat_id = "chat-tools";
    handles.message_id = "ai-tools";
    handles.workspace = std::make_shared<workspace_executor::WorkspaceChoice>(services.app, "");
    plan.params.mode = "single";
    plan.mode = RunMode::agent;
    auto made = std::make_unique<SlidingRunWindow>(cw::SlidingWindow::new_for_model("m", "", std::uint64_t{128000}));
    // The plain pointer has to be taken before the next line moves the window away; after the move
    // made is empty and SharedWindow owns the object.
    sliding_ = made->sliding();
    handles.window = std::make_shared<SharedWindow>(std::move(made), "", nlohmann::json());
  }
  // The test's one thread reads the window between the run's operations.
  cw::SlidingWindow& window() { return *sliding_; }
  // Adds the assistant turn that holds the call and then runs that same call, because the run tags
  // the call's turn as well as its result. The turn carries the arguments as JSON text, the run
  // gets them as a JSON value, and both share the id call-1.
  void answer_with(const std::string& name, const nlohmann::json& args) {
    handles.window->add_turn(
        "assistant", "", std::nullopt, std::nullopt,
        nlohmann::json::array(
            {{{"id", "call-1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}}}));
    execute_tool_calls(services, plan, handles, run, {ToolCall{"call-1", name, args}});
  }

  // Not owned: it points into the window held by handles.window and is valid only as long as that
  // window lives.
  cw::SlidingWindow* sliding_ = nullptr;
  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-tool-calls"};
  // Handed to services as well, so a test can set the scripted answer here and read back the calls
  // the run made.
  std::shared_ptr<agent_test::ScriptedExecutor> executor = std::make_shared<agent_test::ScriptedExecutor>();
  // Has to stay declared below recorder, settings and executor, since members are initialised in
  // declaration order and this one is built from them.
  RunServices services = agent_test::test_services(recorder, settings.path(), executor);
  RunPlan plan;
  RunHandles handles;
  RunState run;
};

TEST_F(ToolCalls, EachCallIsTaggedReportedAndAnsweredInTheWindow) {
  struct Case {
    const char* name;
    std::string tool;
    nlohmann::json args;
    Result<ToolAnswer> result;
    // What the executor received, the tool turn's text and tag, the status notices raised.
    nlohmann::json executed_args;
    std::string window_text;
    // Expected on both the assistant's turn and the tool's turn; nullopt means that neither is
    // tagged.
    std::optional<cw::TurnEvent> tag;
    std::vector<std::string> notices;
  };
  // The same envelope is answered under two tool names: mcp__srv__do shows it as "[MCP ERROR]
  // boom" and raises a notice, while do keeps it as plain JSON and raises none, although its error
  // flag is true as well.
  const nlohmann::json mcp_error = {{"isError", true}, {"content", {{{"type", "text"}, {"text", "boom"}}}}};
  const std::vector<Case> cases = {
      {"a file write tags the call and its result",
       "write_file",
       {{"path", "a"}},
       ToolAnswer{"ok"},
       {{"path", "a"}},
       "ok",
       cw::TurnEvent::FileWrite,
       {}},
      {"a cargo build is the end of a tool chain",
       "run_terminal_command",
       {{"command", "cargo build --release"}},
       ToolAnswer{nlohmann::json{{"exit", 0}}},
       {{"command", "cargo build --release"}},
       R"({"exit":0})",
       cw::TurnEvent::ToolChainComplete,
       {}},
      {"a command run learns its call id",
       "execute_command",
       {{"command", "ls"}, {"call_id", "x"}},
       ToolAnswer{"files"},
       {{"command", "ls"}, {"call_id", "call-1"}},
       "files",
       std::nullopt,
       {}},
      {"a failing tool answers with its error",
       "git_push",
       {{"force", true}},
       fail_text("refused"),
       {{"force", true}},
       R"({"error":"refused"})",
       std::nullopt,
       {}},
      {"an MCP error is shown as such and noticed",
       "mcp__srv__do",
       nlohmann::json::object(),
       ToolAnswer{mcp_error, true},
       nlohmann::json::object(),
       "[MCP ERROR] boom",
       std::nullopt,
       {"⚠️ MCP tool 'mcp__srv__do' returned an error. Check the tool result for details."}},
      {"an MCP error already rendered is noticed by its flag",
       "mcp__srv__do",
       nlohmann::json::object(),
       ToolAnswer{"[MCP ERROR] boom", true},
       nlohmann::json::object(),
       "[MCP ERROR] boom",
       std::nullopt,
       {"⚠️ MCP tool 'mcp__srv__do' returned an error. Check the tool result for details."}},
      {"an MCP tool's own text that starts like an error is no error",
       "mcp__srv__do",
       nlohmann::json::object(),
       ToolAnswer{"[MCP ERROR] is the prefix of failures", false},
       nlohmann::json::object(),
       "[MCP ERROR] is the prefix of failures",
       std::nullopt,
       {}},
      {"the same object from a tool without the prefix is plain JSON",
       "do",
       nlohmann::json::object(),
       ToolAnswer{mcp_error, true},
       nlohmann::json::object(),
       mcp_error.dump(),
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executor->answer = [&](const std::string&, const nlohmann::json&) { return c.result; };
    // The executor's list keeps the calls of earlier cases, so the check is for exactly one more
    // than before.
    const auto before = executor->calls().size();
    answer_with(c.tool, c.args);
    ASSERT_EQ(executor->calls().size(), before + 1);
    EXPECT_EQ(executor->calls().back().args, c.executed_args);
    const auto& turns = window().turns;
    // Must stop the test here: with fewer than two turns, size() - 2 below would wrap around to a
    // huge index.
    ASSERT_GE(turns.size(), 2u);
    const auto& call_turn = turns[turns.size() - 2];
    const auto& result_turn = turns.back();
    EXPECT_EQ(result_turn.role, "tool");
    EXPECT_EQ(result_turn.content, c.window_text);
    EXPECT_EQ(result_turn.tool_call_id, "call-1");
    EXPECT_EQ(result_turn.event, c.tag);
    EXPECT_EQ(call_turn.event, c.tag);

    std::vector<std::string> notices;
    // Starts as JSON null, which differs from an empty object, so a missing toolCall event fails
    // even the cases whose arguments are {}.
    nlohmann::json reported_call;
    for (const auto& event : recorder.take_agent_events()) {
      if (event["type"] == "status")
        notices.push_back(event["payload"]["message"]);
      if (event["type"] == "toolCall")
        reported_call = event["payload"]["args"];
    }
    EXPECT_EQ(notices, c.notices);
    // The execute_command case shows the difference: the executor receives call_id "call-1", yet
    // the interface is still told "x".
    EXPECT_EQ(reported_call, c.args) << "the interface sees the arguments as the model sent them";
  }
}

TEST_F(ToolCalls, TaskToolsTellTheInterfaceWhatChanged) {
  // The task family's rows carry the traits the loop reads, as set-up registers them.
  morvane::tasks::add_tools(morvane::commands::tool_executor::tool_table());
  // The create_task case compares the update's task with this whole object, so null members such
  // as parentId must be written out too; leaving one out would make the two unequal.
  const nlohmann::json task = {{"id", "t1"},
                               {"chatId", "chat-tools"},
                               {"parentId", nullptr},
                               {"title", "Fix it"},
                               {"description", nullptr},
                               {"status", "pending"},
                               {"orderIndex", 0},
                               {"createdAt", 1},
                               {"updatedAt", 1},
                               {"completedAt", nullptr},
                               {"isImmune", false},
                               {"skipReason", nullptr}};
  // The tool's record, as the task family's arms answer it.
  const ToolValue record(*morvane::json::read_value<morvane::commands::tasks::Task>(task));
  struct Case {
    std::string tool;
    ToolValue result;
    std::string action;
    nlohmann::json task;
  };
  // The action follows the tool's name, not the outcome: a create_task that answers with an error
  // still reports "created", but with a null task. For clear_tasks_by_status the task stays null
  // even though a record is answered.
  const std::vector<Case> cases = {
      {"create_task", record, "created", task},
      {"create_task", ToolValue(nlohmann::json{{"error", "no chat"}}), "created", nullptr},
      {"delete_task", ToolValue(nlohmann::json{{"deleted", true}}), "deleted", nullptr},
      {"clear_tasks_by_status", record, "cleared_by_status", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.result.to_json().dump());
    executor->answer = [&](const std::string&, const nlohmann::json&) -> Result<ToolAnswer> {
      return ToolAnswer{c.result.to_json(), false, c.result};
    };
    // The arguments are empty, so the action and the task can only come from the tool's name and
    // its result.
    answer_with(c.tool, nlohmann::json::object());
    std::vector<nlohmann::json> updates;
    for (const auto& event : recorder.take_agent_events())
      if (event["type"] == "taskUpdate")
        updates.push_back(event["payload"]);
    // Each call raises one update, and the indexing below relies on it.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["action"], c.action);
    EXPECT_EQ(updates[0]["task"], c.task);
  }
}

} // namespace
