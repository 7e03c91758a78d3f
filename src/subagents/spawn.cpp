// Spawning a sub-agent. The checks read the parent; the worktree comes next, since the first message names it;
// then every row is written in one immediate transaction that counts the parent's children again, so two spawns
// running at once cannot both pass the limit, and a failure leaves neither rows nor the worktree behind.

#include <fmt/format.h>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "shell/event_text.hpp"
#include "storage/sub_agent_rows.hpp"
#include "storage/worktrees.hpp"
#include "subagents/events.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"
#include "json/write.hpp"

namespace morvane::commands::sub_agent {

namespace {

namespace rows = ::morvane::database::sub_agent_rows;
using ::morvane::database::Transaction;
using ::morvane::database::TransactionKind;
using json = nlohmann::json;

// Both notices insert this text and the two below as format arguments, so a brace written in them
// would be printed as it stands and not read as a placeholder.
constexpr std::string_view kContextSharing =
    "CONTEXT SHARING: You inherit the parent agent's conversation history for efficiency. Any previous messages "
    "showing sub_agent_spawn calls, tool results, or user interactions were performed by the PARENT agent — NOT by "
    "you. You are a fresh, independent agent. Do NOT question your identity, do NOT investigate why you see parent "
    "history, and do NOT call check_sub_agent_status to verify. You ARE a sub-agent. Start working on your task "
    "immediately.";

constexpr std::string_view kGroupLine =
    "This group chat is shared with the parent agent AND all sibling sub-agents. Use sub_agent_post_message to post "
    "progress updates, ask questions, or coordinate with sibling sub-agents.";

constexpr std::string_view kTaskManagement =
    "TASK MANAGEMENT: You start with an EMPTY task list. Your first action should be to call get_tasks to verify it "
    "is empty, then call create_task to break down the parent's instruction into a checklist of subtasks. Mark each "
    "in_progress before working on it, and completed when done. This gives the parent visibility into your progress "
    "via sub_agent_list.";

// The placeholders are numbered because the child's id appears twice: for the id "chat-1" the
// branch reads "sub-agent-chat-1" in both places. The closing blank line separates the notice from
// the instruction that `write_rows` appends.
std::string worktree_notice(std::string_view child_id, std::string_view group_id) {
  return fmt::format(
      "[NOTIFICATION YOU ARE SUB AGENT]\n"
      "You are a sub-agent working in an isolated git worktree on branch \"sub-agent-{0}\".\n\n"
      "{2}\n\n"
      "Group chat ID: {1}\n"
      "{3}\n"
      "Do NOT spawn sub-agents (nesting is not allowed).\n\n"
      "GIT WORKFLOW: You are on branch \"sub-agent-{0}\" in an isolated worktree. Use relative paths for all file "
      "operations and git commands. Do NOT switch branches, do NOT merge, do NOT push, do NOT create pull requests. "
      "When your task is complete, you MUST: (1) Run git add -A to stage all changes. (2) Run git commit -m "
      "\"<descriptive message>\" to commit your work. (3) Post a completion summary to the group chat via "
      "sub_agent_post_message with: what you did, files changed, and your commit hash. (4) Then finish your "
      "response.\n\n"
      "{4}\n\n"
      "CRITICAL — SYMLINK WARNING: Do NOT run `git add -A` blindly in the worktree root. The directories "
      "`node_modules/` and `dist/` are symlinks to the parent workspace and must NEVER be committed to git. Always "
      "use `git add` with specific files or directories (e.g., `git add src/`, `git add src-shell/src/`). If you "
      "accidentally stage node_modules or dist, run `git reset HEAD node_modules dist` to unstage them before "
      "committing.\n\n",
      child_id, group_id, kContextSharing, kGroupLine, kTaskManagement);
}

// Takes the group id first and the child id second, the reverse of `worktree_notice`. Both are
// string views, so swapped arguments would compile and put the wrong id in each sentence.
std::string in_place_notice(std::string_view group_id, std::string_view child_id) {
  return fmt::format(
      "[NOTIFICATION YOU ARE SUB AGENT]\n"
      "You are a sub-agent working directly in the parent's workspace (no git isolation).\n\n"
      "{2}\n\n"
      "Group chat ID: {0}\n"
      "{3}\n"
      "Do NOT spawn sub-agents (nesting is not allowed).\n\n"
      "WORKSPACE: You are working directly in the parent's workspace directory — there is no isolated worktree or "
      "separate git branch (branch: sub-agent-{1} exists but you are NOT in a worktree). Use relative paths for all "
      "file operations. Be careful not to conflict with the parent agent's concurrent work. When your task is "
      "complete, post a completion summary to the group chat via sub_agent_post_message with: what you did and "
      "files changed. Then finish your response.\n\n"
      "{4}\n\n",
      group_id, child_id, kContextSharing, kGroupLine, kTaskManagement);
}

// Any other text falls back to the default without an error. The comparison is exact, so "plan" is
// kept but "Plan" is replaced.
std::string kept_mode(const std::string& mode) {
  return mode == "single" || mode == "autopilot" || mode == "plan" ? mode : default_mode();
}

// Shared by the early check and the one inside the transaction, so the caller reads the same
// refusal whichever of them catches the limit.
std::string limit_text() {
  return fmt::format(
      "Cannot spawn more than {} sub-agents per parent chat. Delete unused sub-agents before spawning new ones.",
      kMaxSubAgents);
}

// Everything `write_rows` needs that is settled before the transaction starts. The group id is
// missing because it is known only after the parent's existing group has been looked up.
struct SpawnRows {
  std::string parent_id;
  std::string child_id;
  std::string message_id;
  std::string title;
  std::string instruction;
  std::string mode;
  std::optional<std::string> workspace_profile_id;
  std::int64_t now = 0;
  // Chooses the notice: true for the isolated worktree, false for work in the parent's folder.
  bool in_worktree = false;
};

// What the transaction alone can settle, handed back for the event and the answer: the group used
// and the first message's text, which quotes that group's id.
struct Written {
  std::string group_id;
  std::string text;
};

// Every row of the spawn in one immediate transaction; nothing is kept when it fails.
Result<Written> write_rows(const SpawnRows& spawn) {
  // Declared before the transaction and so destroyed after it: on an early return the uncommitted
  // transaction ends while its connection is still held.
  auto pooled = MORVANE_TRY(detail::connection());
  auto& connection = *pooled;
  auto transaction = Transaction::begin(connection, TransactionKind::Immediate);
  if (!transaction)
    return fail("Failed to create child chat: {}", transaction.error().message);
  // Counted again under the write lock: a spawn that ran meanwhile is seen.
  if (auto count = rows::count_children(connection, spawn.parent_id); count && *count >= kMaxSubAgents)
    return fail_text(limit_text());
  // The chat row already names its first message, whose row is inserted further down under the
  // same id. The two become visible together at the commit.
  if (auto inserted = rows::insert_child_chat(connection, {spawn.child_id, spawn.title, spawn.message_id, spawn.now,
                                                           spawn.workspace_profile_id, spawn.mode, spawn.parent_id});
      !inserted)
    return fail("Failed to create child chat: {}", inserted.error().message);

  // A parent's children share one group: the first spawn creates it and later ones join the group
  // found here. An empty optional means there is none yet, which is not a failure.
  auto existing = rows::first_group_of(connection, spawn.parent_id);
  if (!existing)
    return fail("Failed to query existing group chat: {}", existing.error().message);
  Written written;
  if (*existing) {
    // The first star opens the `Result`, the second the optional inside it.
    written.group_id = **existing;
  } else {
    written.group_id = detail::new_id("group", spawn.now);
    if (auto made = rows::insert_group_chat(connection, written.group_id, "Sub-Agents", spawn.parent_id, spawn.now);
        !made)
      return fail("Failed to create group chat: {}", made.error().message);
    // The parent joins only when the group is created; a reused group takes in just the new child
    // below.
    if (auto joined = rows::insert_member(connection, written.group_id, spawn.parent_id, spawn.now, false); !joined)
      return fail("Failed to add parent to group chat: {}", joined.error().message);
  }
  if (auto joined = rows::insert_member(connection, written.group_id, spawn.child_id, spawn.now, true); !joined)
    return fail("Failed to add child to group chat: {}", joined.error().message);

  // Built this late because either notice quotes the group id.
  written.text = (spawn.in_worktree ? worktree_notice(spawn.child_id, written.group_id)
                                    : in_place_notice(written.group_id, spawn.child_id)) +
                 spawn.instruction;
  // The text is stored twice, as `text` and as the single entry of `parts`. `json::array` makes
  // `parts` a list, and the pairs inside it form one object: [{"type": "text", "text": "..."}].
  json data = {{"role", "user"},
               {"text", written.text},
               {"parts", json::array({{{"type", "text"}, {"text", written.text}}})},
               {"timestamp", spawn.now},
               {"status", "complete"}};
  if (auto inserted = rows::insert_first_message(connection, spawn.message_id, spawn.child_id, spawn.now, data.dump());
      !inserted)
    return fail("Failed to insert initial user message: {}", inserted.error().message);

  // Carries the parent's chat id as sender but the fixed name "System", where an ordinary post
  // uses the sender's chat title.
  GroupChatMessage joined{detail::new_id("gmsg", spawn.now),
                          written.group_id,
                          spawn.parent_id,
                          std::string("System"),
                          fmt::format("Sub-agent '{}' joined the group chat.", spawn.title),
                          spawn.now,
                          true};
  // Uses the transaction's own connection, so the announcement is kept or dropped together with
  // the child it announces.
  if (auto posted = insert_group_message(connection, joined); !posted)
    return fail("Failed to post system message: {}", posted.error().message);
  // A failed commit is returned like any failed insert, which makes the caller remove the
  // worktree.
  if (auto committed = transaction->commit(); !committed)
    return fail("Failed to create child chat: {}", committed.error().message);
  return written;
}

} // namespace

// Returns once the rows are stored and the event is sent, without waiting for the child to do any
// work. The returned ids are those in the rows and the event.
Result<SpawnedSubAgent> spawn_sub_agent(const shell::AppHandle& app, const std::string& parent_chat_id,
                                        const SpawnSubAgentArgs& request) {
  if (detail::is_blank(parent_chat_id))
    return fail_text("parent_chat_id must not be empty");
  if (detail::is_blank(request.title))
    return fail_text("title must not be empty");
  if (detail::is_blank(request.initial_instruction))
    return fail_text("initial_instruction must not be empty");
  if (utf8_count(request.title) > 200)
    return fail_text("title must not exceed 200 characters");
  // Measures the parent's instruction alone. The notice is put in front later, so the stored
  // message can be longer than 10,000 characters.
  if (utf8_count(request.initial_instruction) > 10'000)
    return fail_text("initial_instruction must not exceed 10,000 characters");

  rows::ParentRow parent;
  std::optional<std::string> parent_model;
  {
    // The block gives the connection back before the git work starts. `write_rows` then takes its
    // own, so this call neither holds one while git runs nor needs two at once.
    auto pooled = MORVANE_TRY(detail::connection());
    auto found = rows::read_parent(*pooled, parent_chat_id);
    if (!found)
      return fail("Failed to query parent chat: {}", found.error().message);
    if (!*found)
      return fail("Parent chat '{}' not found.", parent_chat_id);
    parent = std::move(**found);
    // A chat that has a parent is itself a child, so this one test keeps the tree at a single
    // level.
    if (parent.parent_chat_id)
      return fail_text("Cannot spawn sub-agent from a sub-agent chat. Nesting is limited to 1 level.");
    // Goes into the event only; no row written here stores it.
    parent_model = rows::parent_model(*pooled, parent_chat_id, parent.current_leaf_id);
    // A failed count is passed over here; the transaction counts again.
    if (auto count = rows::count_children(*pooled, parent_chat_id); count && *count >= kMaxSubAgents)
      return fail_text(limit_text());
  }

  SpawnRows spawn;
  // Read once, so the child, its message, the group and the memberships all carry the same time.
  spawn.now = time::unix_millis();
  spawn.parent_id = parent_chat_id;
  spawn.child_id = detail::new_id("chat", spawn.now);
  spawn.message_id = detail::new_id("msg", spawn.now);
  spawn.title = request.title;
  spawn.instruction = request.initial_instruction;
  spawn.mode = kept_mode(request.mode);
  // The child inherits the parent's profile, the same one the worktree is created from below.
  spawn.workspace_profile_id = parent.workspace_profile_id;

  // A failure returns at once, with no rows to undo yet. Success with an empty optional means that
  // no worktree was made and the child works in the parent's folder.
  auto worktree = MORVANE_TRY(create_git_worktree(app, spawn.child_id, parent.workspace_profile_id));
  spawn.in_worktree = worktree.has_value();

  auto written = write_rows(spawn);
  if (!written) {
    // The transaction undoes the rows but not the folder on disk, so a worktree made above has to
    // be removed by hand.
    if (worktree) {
      if (auto data_folder = app.data_folder()) {
        // Held for the removal alone and released at the end of this block.
        std::lock_guard git_lock(detail::worktree_git_mutex());
        (void)commands::database::remove_git_worktree_in(*data_folder, (worktree)->repository, spawn.child_id);
      }
    }
    return tl::unexpected(written.error());
  }

  // Filled by position, so the order must follow the record's members. The text is the stored one
  // with its notice, which keeps the event and the first message identical.
  subagents::SubAgentSpawned spawned{spawn.child_id,
                                     parent_chat_id,
                                     written->group_id,
                                     spawn.title,
                                     written->text,
                                     parent.workspace_profile_id,
                                     parent.last_interaction_id,
                                     parent.current_leaf_id,
                                     parent_model,
                                     std::string(spawn.mode),
                                     std::nullopt};
  if (worktree)
    spawned.worktree_path = worktree->workspace.string();
  // Sent after the commit, so whoever receives it can already find the chat, its group and its
  // first message.
  app.emit(spawned);
  // `success` is not named here and keeps its default of true; failures leave through the error
  // side of the `Result`.
  return SpawnedSubAgent{
      .child_chat_id = spawn.child_id,
      .group_chat_id = written->group_id,
      .message = fmt::format("Sub-agent '{}' spawned. It will start working on the task autonomously. Use "
                             "sub_agent_post_message to communicate with it and other sub-agents in group chat {}.",
                             spawn.title, written->group_id)};
}

} // namespace morvane::commands::sub_agent
