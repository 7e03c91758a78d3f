// The sub-agent tools' results as the model reads them, each tool reached by its name (or its old name) through
// the family's rows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/group_chats.hpp"
#include "subagents/records.hpp"
#include "subagents/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace {

namespace sa = morvane::commands::sub_agent;
using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::Acknowledgement;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::test_support::unchanged;

// A child as the listing and the wait read it from its chat row and its worktree.
sa::SubAgentStatus child(std::string id, std::string title, std::optional<std::string> last_status) {
  // Fields not set here keep the defaults of SubAgentStatus. The fixed counts below reappear in
  // the expected texts: the listing prints "4 msg(s)", the wait prints "Messages: 4 | Commits: 2",
  // so changing either number means changing those strings too.
  sa::SubAgentStatus agent;
  // Copied rather than moved, because the worktree path and the branch name below are still built
  // from it: id "c1" gives the branch "sub-agent-c1" that the listing case expects.
  agent.id = id;
  agent.title = std::move(title);
  agent.message_count = 4;
  agent.parent_chat_id = "p";
  agent.worktree_path = "/data/worktrees/" + id;
  agent.branch_name = "sub-agent-" + id;
  agent.commit_count = 2;
  // Has to run before last_status is moved from on the next line. An empty optional compares
  // unequal to the text, so a child without an answer counts as not running: "processing" gives
  // the ▶ row, while nullopt gives ■ with status "?".
  agent.is_running = last_status == "processing";
  agent.last_status = std::move(last_status);
  return agent;
}

// Builds a wait result whose two statuses differ on purpose: the child's own last_status stays
// "complete", while the outcome of the wait is the argument. The expected text for "timed_out"
// shows ⏱ and "timed_out", so a formatter that read the child's status instead would fail the
// case.
sa::WaitedSubAgent waited(std::string status) {
  sa::WaitedSubAgent record{child("c", "T", "complete")};
  record.status = std::move(status);
  return record;
}

// The rows of the sub-agent family, with the old names that run them.
const ToolTable& family_tools() {
  // The two registration functions are template arguments, so the table is fixed at compile time
  // to the shared tools plus the sub-agent rows. It comes back by reference and must outlive the
  // call.
  return morvane::test_support::family_table<&morvane::commands::tool_executor::add_tools,
                                             &morvane::subagents::add_tools>();
}

// Holds no state of its own; all that varies between runs comes from the Case parameter.
class Render : public ::testing::TestWithParam<Case> {};

// Each case carries a label, the tool name to look up, the result value and the expected text, or
// the marker `unchanged` where the row gives no text of its own. Old names run through the same
// path: "spawn_sub_agent" must give the same wording as "sub_agent_spawn". The boundaries are
// tested in pairs: text "done\n" becomes "done" but empty text is left unchanged, and an empty
// list of posts gives "(empty)" while a list with one post is left unchanged.
TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// Sub-agent tools.
const Case agent_cases[] = {
    {"spawn", "sub_agent_spawn",
     ToolValue(
         sa::SpawnedSubAgent{.child_chat_id = "c1",
                             .group_chat_id = "g1",
                             .message = "Sub-agent 'T' spawned. It will start working on the task autonomously."}),
     "Sub-agent spawned successfully.\n  Child Chat ID: c1\n  Group ID: g1"},
    {"spawn_old_name", "spawn_sub_agent", ToolValue(sa::SpawnedSubAgent{.child_chat_id = "c", .group_chat_id = "g"}),
     "Sub-agent spawned successfully.\n  Child Chat ID: c\n  Group ID: g"},
    // The chat's own id and the status of its newest model message; "?" before its first answer.
    {"list", "sub_agent_list",
     ToolValue(std::vector<sa::SubAgentStatus>{child("c1", "Auth", "processing"), child("c2", "Docs", std::nullopt)}),
     "Sub-agents (2):\n  ▶ Auth (c1) — 4 msg(s), status: processing, branch: sub-agent-c1\n"
     "  ■ Docs (c2) — 4 msg(s), status: ?, branch: sub-agent-c2"},
    {"list_empty", "get_sub_agents", ToolValue(std::vector<sa::SubAgentStatus>{}), "No sub-agents found."},
    {"wait_timed_out", "sub_agent_wait", ToolValue(waited("timed_out")),
     "⏱ Sub-agent 'T' (c) — timed_out\n  Messages: 4 | Commits: 2 | Branch: sub-agent-c"},
    {"wait_errored", "sub_agent_wait", ToolValue(waited("errored")),
     "✗ Sub-agent 'T' (c) — errored\n  Messages: 4 | Commits: 2 | Branch: sub-agent-c"},
    {"wait_completed", "sub_agent_wait", ToolValue(waited("completed")),
     "✓ Sub-agent 'T' (c) — completed\n  Messages: 4 | Commits: 2 | Branch: sub-agent-c"},
    {"result_text", "sub_agent_result",
     ToolValue(sa::SubAgentResult{.title = "T",
                                  .message_id = "m",
                                  .text = "done\n",
                                  .status = "complete",
                                  .tool_call_count = 1,
                                  .tool_calls = std::vector<sa::ToolCallSummary>{{"read_file", "a.rs"}}}),
     "done"},
    {"result_none", "sub_agent_result",
     ToolValue(sa::SubAgentResult{.success = false, .message = "No AI message found in sub-agent chat."}),
     "✗ No AI message found in sub-agent chat."},
    // An answer without text: the model reads the record.
    {"result_empty_text_declines", "sub_agent_result",
     ToolValue(sa::SubAgentResult{
         .title = "T", .message_id = "m", .text = "", .status = "complete", .tool_call_count = 0, .tool_calls = {{}}}),
     unchanged},
    {"status_sub_agent", "check_sub_agent_status",
     ToolValue(sa::SubAgentCheck{
         .is_sub_agent = true, .parent_chat_id = "p", .chat_id = "c", .worktree_path = "/w", .branch_name = "b"}),
     "Sub-agent status:\n  Chat ID: c\n  Parent: p\n  Branch: b\n  Worktree: /w"},
    {"status_parent", "check_sub_agent_status", ToolValue(sa::SubAgentCheck{}), "Not a sub-agent (running as parent)."},
    {"abort", "sub_agent_abort", ToolValue(Acknowledgement{"Abort signal sent to sub-agent chat 'c'."}),
     "Abort signal sent to sub-agent chat 'c'."},
    {"post", "sub_agent_post_message",
     ToolValue(sa::GroupPost{.message_id = "gmsg_1", .message = "Message posted to group chat."}),
     "Message posted to group chat."},
    {"deletion_as_recorded", "sub_agent_delete",
     ToolValue(sa::SubAgentDeletion{.success = true, .child_chat_id = "c", .message = "Sub-agent 'T' deleted."}),
     unchanged},
    {"no_posts", "sub_agent_get_messages", ToolValue(std::vector<sa::GroupChatMessage>{}), "(empty)"},
    {"posts_as_recorded", "sub_agent_get_messages",
     ToolValue(std::vector<sa::GroupChatMessage>{{"1", "g", "c", std::string("T"), "hi", 1, false}}), unchanged},
    // A value that is not the row's record is left to the shared rules.
    {"list_object_declines", "sub_agent_list", R"({"sub_agents":[]})", unchanged},
};
// A new entry in agent_cases runs without further registration. No name generator is passed, so
// GoogleTest names the runs by position from 0, not by label: "wait_timed_out" is
// Agents/Render.GivesTextOrTheResultUnchanged/4. Inserting a case in the middle shifts the numbers
// after it, which matters to filters that select by number.
INSTANTIATE_TEST_SUITE_P(Agents, Render, ::testing::ValuesIn(agent_cases));

} // namespace
