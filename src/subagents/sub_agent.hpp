#pragma once

// Sub-agents: child chats a run spawns, one level below their parent, each in a git worktree of its own when the
// parent's workspace is a local git repository; their status and results, their deletion after the user agreed,
// and the group chat a parent shares with its children. Each operation serves a command and a tool alike.
//
// Every operation takes pooled connections for its database work only: none is held while git runs for the
// listing, while a deletion waits for the user, or while a wait pauses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "storage/group_chats.hpp"
#include "subagents/records.hpp"
#include "subagents/spawn_args.hpp"

namespace morvane::commands::sub_agent {

// Every parent has at most this many sub-agent chats.
inline constexpr std::int64_t kMaxSubAgents = 5;

// "single".
std::string default_mode();

// The worktree folder of a chat ("worktrees/<chat id>" in the data folder) and its branch ("sub-agent-<chat id>").
std::filesystem::path worktree_folder(const std::filesystem::path& data_folder, std::string_view chat_id);
std::string branch_name(std::string_view chat_id);

// A worktree made for a child: its folder, the top of the repository it belongs to, and the folder the child works
// in: the worktree's copy of the workspace folder (the folder itself, or a package below it).
struct Worktree {
  std::filesystem::path folder;
  std::filesystem::path repository;
  std::filesystem::path workspace;
};

// Adds a worktree of the repository the workspace folder of the profile `profile_id` (decimal text) lies in, on a
// new branch for the child chat, with the repository's dependency folders (node_modules, target, dist, …, at its
// top and in the workspace's package) linked into it. None when the profile id is absent or no 32-bit number, the
// profile is unknown, remote or has no folder, the folder is in no git work tree, the checkout does not hold it, or
// git refuses (logged). Fails with "Failed to get app data dir: {}", "Failed to create worktrees
// dir: {}" or "Failed to run git worktree add: {}" (git cannot be started).
Result<std::optional<Worktree>> create_git_worktree(const shell::AppHandle& app, std::string_view child_chat_id,
                                                    const std::optional<std::string>& profile_id);

// Creates a sub-agent chat of `parent_chat_id` from the spawn arguments: checks, the
// worktree, then every row in one transaction that checks the limit again, so parallel spawns never pass it; a
// failure from there on removes the worktree and its branch again and leaves no row. Emits "sub-agent-spawned".
Result<SpawnedSubAgent> spawn_sub_agent(const shell::AppHandle& app, const std::string& parent_chat_id,
                                        const SpawnSubAgentArgs& request);

// The sub-agents of a parent, most recently updated first.
Result<std::vector<SubAgentStatus>> get_sub_agents(const shell::AppHandle& app, const std::string& parent_chat_id);
// The same record of one chat.
Result<SubAgentStatus> get_enriched_sub_agent_status(const shell::AppHandle& app, const std::string& chat_id);

// The newest model message of a sub-agent: its text, status and a one-line summary of each tool call.
Result<SubAgentResult> sub_agent_result(const shell::AppHandle& app, const std::string& child_chat_id);
// Whether the chat is a sub-agent, with its parent, worktree folder and branch when it is.
Result<SubAgentCheck> check_sub_agent_status(const shell::AppHandle& app, const std::string& chat_id);

// Asks the interface ("sub-agent-delete-confirmation") and waits for the answer through `shell::PendingQuestions`;
// on a confirmation stops the child's runs, removes its worktree and branch and its rows and emits
// "sub-agent-deleted"; a refusal is a result with `cancelled` true. The wait ends early when `token` is cancelled.
// Deletes a chat with its sub-agents' chats, rows and worktrees, after stopping every run working for any of them.
Result<void> delete_chat(const shell::AppHandle& app, const std::string& chat_id);

Result<SubAgentDeletion> sub_agent_delete(const shell::AppHandle& app, const std::string& child_chat_id,
                                          const CancellationToken& token = never_cancelled());

// Posts a message from `sender_chat_id` and emits "group-chat-message".
Result<GroupPost> post_group_message(const shell::AppHandle& app, const std::string& group_id,
                                     const std::string& sender_chat_id, const std::string& message);
Result<std::vector<GroupChatMessage>> get_group_chat_messages(const shell::AppHandle& app, const std::string& group_id);
// Null when the chat is in no group.
Result<std::optional<GroupChat>> get_group_chat_for_chat(const shell::AppHandle& app, const std::string& chat_id);

// One line naming what a tool call worked on: its path, URL, query, command, … (cut at 200 bytes), else
// "args: " and its argument keys. Arguments given as a JSON text are read as that text's object.
std::string summarize_tool_args(std::string_view tool_name, const nlohmann::json& args);

// The clock and pause of `sub_agent_wait`; tests replace them.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds, const CancellationToken&)> pause =
      [](std::chrono::milliseconds period, const CancellationToken& token) { token.sleep_for(period); };
};

// Polls the child's newest model message every 2 seconds while it is "processing", up to `limit`; then its status
// record with "status" "completed", "errored" or "timed_out".
Result<WaitedSubAgent> sub_agent_wait(const shell::AppHandle& app, const std::string& child_chat_id,
                                      std::chrono::seconds limit, const CancellationToken& token,
                                      const WaitClock& clock = {});

} // namespace morvane::commands::sub_agent
