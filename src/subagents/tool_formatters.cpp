// Renderings of the sub-agent tools.

#include <fmt/format.h>

#include "subagents/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// The three named statuses are the ones `sub_agent_wait` sets; the bullet keeps a line well formed
// for any other value.
std::string_view wait_icon(std::string_view status) {
  if (status == "errored")
    return "✗";
  if (status == "completed")
    return "✓";
  if (status == "timed_out")
    return "⏱";
  return "•";
}

} // namespace

std::string format_sub_agent_spawn(const sub_agent::SpawnedSubAgent& spawned) {
  // The ids the model needs for its next calls.
  return trimmed(fmt::format("Sub-agent spawned successfully.\n  Child Chat ID: {}\n  Group ID: {}",
                             spawned.child_chat_id, spawned.group_chat_id));
}

std::string format_sub_agent_list(const std::vector<sub_agent::SubAgentStatus>& agents) {
  return list_lines(agents, "No sub-agents found.", "Sub-agents ({}):\n",
                    [](std::string& text, const sub_agent::SubAgentStatus& agent) {
                      // Appends to the text built so far. A running child "Docs" with id c1,
                      // branch b and neither count nor status gives "  ▶ Docs (c1) — 0 msg(s),
                      // status: ?, branch: b".
                      fmt::format_to(std::back_inserter(text), "  {} {} ({}) — {} msg(s), status: {}, branch: {}",
                                     agent.is_running ? "▶" : "■", agent.title, agent.id,
                                     agent.message_count.value_or(0), agent.last_status.value_or("?"),
                                     agent.branch_name);
                    });
}

std::string format_sub_agent_wait(const sub_agent::WaitedSubAgent& waited) {
  // The status here is the wait's outcome and appears twice, as icon and as word. A timed-out wait
  // is an ordinary result, so its counts and branch are still shown.
  return fmt::format("{} Sub-agent '{}' ({}) — {}\n  Messages: {} | Commits: {} | Branch: {}", wait_icon(waited.status),
                     waited.title, waited.id, waited.status, waited.message_count.value_or(0), waited.commit_count,
                     waited.branch_name);
}

Formatted format_sub_agent_result(const sub_agent::SubAgentResult& result) {
  // Checked first, so a failed result shows its message even if it also carries text.
  if (!result.success)
    return fmt::format("✗ {}", result.message.value_or(""));
  // Absent and empty text are declined alike; text of white space alone is not empty and goes on
  // to the trimming below.
  if (!result.text || result.text->empty())
    return std::nullopt;
  return trimmed(*result.text);
}

std::string format_sub_agent_status(const sub_agent::SubAgentCheck& check) {
  // Returns before the optional fields are read, so a parent never gets a list of blank labels.
  if (!check.is_sub_agent)
    return "Not a sub-agent (running as parent).";
  // A field missing from a sub-agent's record leaves its label with nothing after it.
  return trimmed(fmt::format("Sub-agent status:\n  Chat ID: {}\n  Parent: {}\n  Branch: {}\n  Worktree: {}",
                             check.chat_id.value_or(""), check.parent_chat_id.value_or(""),
                             check.branch_name.value_or(""), check.worktree_path.value_or("")));
}

std::string format_group_post(const sub_agent::GroupPost& post) {
  // Passed on unchanged, without trimming or ids.
  return post.message;
}

} // namespace morvane::commands::tool_formatter
