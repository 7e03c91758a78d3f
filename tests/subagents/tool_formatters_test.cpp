// The sub-agent tools' results as the model reads them, each tool reached by its name (or its old name) through
// the family's rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "subagents/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// The rows of the sub-agent family, with the old names that run them.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::commands::tool_executor::add_tools,
                                             &morvane::subagents::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Sub-agent tools.
const Case agent_cases[] = {
    {"spawn_failure_message", "sub_agent_spawn", R"({"chatId":"c","message":"Too many","other":1,"success":false})",
     "Too many"},
    {"spawn_failure_without_message", "spawn_sub_agent", R"({"chatId":"c","success":false,"title":"T"})",
     "Sub-agent spawned successfully.\n  Chat ID: c\n  Title: T"},
    {"spawn_all_lines", "sub_agent_spawn",
     R"({"branchName":"b","chatId":"c","childChatId":"cc","groupId":"g","mode":"m","title":"T","x":1})",
     "Sub-agent spawned successfully.\n  Chat ID: c\n  Child Chat ID: cc\n  Group ID: g\n  Title: T\n  Branch: b\n"
     "  Mode: m"},
    // The spawn answers snake_case ids; the model needs them for its next calls.
    {"spawn_as_the_tool_answers", "sub_agent_spawn",
     R"({"child_chat_id":"c1","group_chat_id":"g1","message":"Sub-agent 'T' spawned. It will start working.",)"
     R"("success":true})",
     "Sub-agent spawned successfully.\n  Child Chat ID: c1\n  Group ID: g1"},
    {"spawn_shortcut_failure", "sub_agent_spawn", R"({"message":"m","success":false})", "✗ m"},
    {"spawn_shortcut_done", "sub_agent_spawn", R"({"chatId":"c","success":true})", "✓ Done"},
    {"list", "sub_agent_list",
     R"({"subAgents":[{"branchName":"b","chatId":"c","isRunning":true,"messageCount":4,"status":"running",)"
     R"("title":"T"},{}]})",
     "Sub-agents (2):\n  ▶ T (c) — 4 msg(s), status: running, branch: b\n  ■ ? (?) — 0 msg(s), status: ?"},
    {"list_null_declines", "get_sub_agents", R"({"subAgents":null,"sub_agents":[{"title":"T"}]})", unchanged},
    {"list_snake_case_empty", "get_sub_agents", R"({"count":0,"sub_agents":[]})", "No sub-agents found."},
    {"wait_timed_out", "sub_agent_wait",
     R"({"branchName":"b","chatId":"c","commitCount":1,"messageCount":3,"status":"timed_out","title":"T"})",
     "⏱ Sub-agent 'T' (c) — timed_out\n  Messages: 3 | Commits: 1 | Branch: b"},
    {"wait_other_status", "sub_agent_wait", R"({"status":"failed","x":1})",
     "• Sub-agent '?' (?) — failed\n  Messages: 0 | Commits: 0"},
    {"result_content_first", "sub_agent_result", R"({"content":"done\n","message":"m"})", "Sub-agent result:\ndone"},
    {"result_summary", "sub_agent_result", R"({"chatId":"c","summary":"s"})", "s"},
    {"result_lines", "sub_agent_result", R"({"aiMessage":"All done.","chatId":"c","commitCount":3,"status":"idle"})",
     "Chat ID: c\nStatus: idle\nCommits: 3\n\nAll done."},
    {"result_only_commits", "sub_agent_result", R"({"commitCount":3,"x":1})", "Commits: 3"},
    {"result_empty_message_declines", "sub_agent_result", R"({"message":"","x":1})", unchanged},
    {"status_sub_agent", "check_sub_agent_status",
     R"({"branchName":"b","chatId":"c","isSubAgent":true,"parentChatId":"p","worktreePath":"/w"})",
     "Sub-agent status:\n  Chat ID: c\n  Parent: p\n  Branch: b\n  Worktree: /w"},
    {"status_parent", "check_sub_agent_status", R"({"chatId":"c"})", "Not a sub-agent (running as parent)."},
};
INSTANTIATE_TEST_SUITE_P(Agents, Render, ::testing::ValuesIn(agent_cases));

} // namespace
