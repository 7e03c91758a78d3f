// The tool executor inside a running application: `call_mcp_tool` from the interface, and arms that reach the
// application's state objects through the call's context.

#include "app_harness.hpp"
#include "tools/execute_tool.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;
namespace tool_executor = commands::tool_executor;

class ToolExecutor : public AppTest {};

// A skill found by a scan of the workspace's folders; the registry is the application's own.
TEST_F(ToolExecutor, SkillToolsScanTheCallsWorkspaceAndActivateWithoutRescanning) {
  TempFolder workspace;
  write_text(workspace.path() / ".agents/skills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Ship it\n---\nRun the release script.\n");
  AppHarness app;
  app.start();
  const tool_executor::ToolContext context{app.handle(), workspace.path().string(), 1, "", nullptr};
  const CancellationToken token;

  // Nothing scanned yet: activation scans the call's workspace once.
  auto activated = tool_executor::execute_tool(context, "activate_skill", {{"name", "deploy"}}, token);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_NE(activated->get<std::string>().find("Run the release script."), std::string::npos) << *activated;

  // A skill added after that scan is unknown until list_skills rescans.
  write_text(workspace.path() / ".agents/skills/audit/SKILL.md", "---\nname: audit\ndescription: Check\n---\nLook.\n");
  auto unknown = tool_executor::execute_tool(context, "activate_skill", {{"name", "audit"}}, token);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown skill: 'audit'. Call list_skills to see available skills.");

  struct Case {
    json args;
    std::string workspace;
    std::size_t count;
  };
  const Case cases[] = {
      {json::object(), workspace.path().string(), 2},
      // An empty argument falls back to the call's workspace.
      {{{"workspace_path", ""}}, workspace.path().string(), 2},
      {{{"workspace_path", workspace.path().string()}}, "", 2},
      // No folder at all: the user's folders only, which hold nothing here.
      {json::object(), "", 0},
  };
  for (const Case& c : cases) {
    const tool_executor::ToolContext call{app.handle(), c.workspace, 1, "", nullptr};
    auto listed = tool_executor::execute_tool(call, "list_skills", c.args, token);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["count"], c.count) << c.args << " in '" << c.workspace << "'";
    EXPECT_EQ((*listed)["skills"].size(), c.count);
  }
  EXPECT_TRUE(tool_executor::execute_tool(context, "list_skills", json::object(), token));
  EXPECT_TRUE(tool_executor::execute_tool(context, "activate_skill", {{"name", "audit"}}, token));
}

TEST_F(ToolExecutor, CallMcpToolAnswersTheRenderingAsAContentBlock) {
  TempFolder workspace;
  write_text(workspace.path() / ".agents/skills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Ship it\n---\nRun the release script.\n");
  AppHarness app;
  app.start();
  const json call = {{"name", "activate_skill"},
                     {"args", {{"name", "deploy"}}},
                     {"workspacePath", workspace.path().string()},
                     {"workspaceProfileId", 1}};
  const json answer = app.answer("call_mcp_tool", call);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::string text = answer["ok"]["content"][0]["text"];
  // The content text itself, not its JSON form.
  EXPECT_NE(text.find("Run the release script.\n"), std::string::npos) << text;
  EXPECT_NE(text.front(), '"');

  EXPECT_EQ(app.answer("call_mcp_tool", {{"name", "List_skills"},
                                         {"args", json::object()},
                                         {"workspacePath", workspace.path().string()},
                                         {"workspaceProfileId", 1},
                                         {"chatId", nullptr}}),
            (json{{"err", "Tool List_skills not implemented in tool_executor"}}));
}

// The workspace path and the profile id are required, null is no text: a call lacking either runs nothing, a
// built-in tool that would write a file as much as an MCP tool name.
TEST_F(ToolExecutor, CallMcpToolWithoutItsWorkspaceRunsNothing) {
  TempFolder workspace;
  AppHarness app;
  app.start();
  const std::filesystem::path written = workspace.path() / "made.txt";
  const json write = {{"path", written.string()}, {"content", "x\n"}};
  const auto missing = [](const char* key) {
    return json{{"err", std::string("invalid args `") + key +
                            "` for command `call_mcp_tool`: command call_mcp_tool missing required key " + key}};
  };
  struct Case {
    json call;
    json answer;
  };
  const Case cases[] = {
      {{{"name", "write_file"}, {"args", write}, {"workspaceProfileId", 1}}, missing("workspacePath")},
      {{{"name", "write_file"}, {"args", write}, {"workspacePath", workspace.path().string()}},
       missing("workspaceProfileId")},
      {{{"name", "mcp__s__echo"}, {"args", {{"message", "hi"}}}, {"workspaceProfileId", 1}}, missing("workspacePath")},
      {{{"name", "mcp__s__echo"}, {"args", {{"message", "hi"}}}, {"workspacePath", workspace.path().string()}},
       missing("workspaceProfileId")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app.answer("call_mcp_tool", c.call), c.answer) << c.call;
    EXPECT_FALSE(std::filesystem::exists(written)) << c.call;
  }
  json null_path = cases[0].call;
  null_path["workspacePath"] = nullptr;
  const json refused = app.answer("call_mcp_tool", null_path);
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_NE(refused["err"].get<std::string>().find("`workspacePath`"), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(written));

  // With both, the same call writes the file: the cases above would have shown a run.
  json complete = cases[0].call;
  complete["workspacePath"] = workspace.path().string();
  const json done = app.answer("call_mcp_tool", complete);
  EXPECT_TRUE(done.contains("ok")) << done;
  EXPECT_TRUE(std::filesystem::exists(written));
}

} // namespace
} // namespace morvane::app::testing
