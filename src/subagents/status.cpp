// Reading sub-agents: the listing with git counts, one chat's record, the newest result and the sub-agent check.

#include <climits>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "git/git.hpp"
#include "git/parse.hpp"
#include "settings/workspace_profiles.hpp"
#include "storage/stored_part.hpp"
#include "storage/sub_agent_rows.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"

namespace morvane::commands::sub_agent {

namespace {

namespace rows = ::morvane::database::sub_agent_rows;
using commands::database::Chat;
using json = nlohmann::json;

// The commits of the child's branch that the parent's branch has not got: `rev-list --count HEAD..<branch>` in the
// parent's workspace folder (branches are shared by every worktree of a repository). The commits the child took
// from the parent by rebasing on it or merging it are the parent's, and so are those made before the child's branch
// was; a child merged into the parent's branch has none left. Without that folder (its profile is gone, or its folder
// is another repository now), the repository's main worktree stands for the parent: the spawn adds the worktree
// there.
std::optional<std::uint64_t> own_commits(const std::filesystem::path& worktree,
                                         const std::optional<std::filesystem::path>& parent_folder,
                                         const std::string& branch) {
  const std::string child = "refs/heads/" + branch;
  Result<std::string> count = fail_text("no parent folder");
  if (parent_folder)
    count = git::run_git(parent_folder->string(), {"rev-list", "--count", "HEAD.." + child, "--"});
  if (!count)
    count = git::run_git(worktree.string(), {"rev-list", "--count", "main-worktree/HEAD.." + child, "--"});
  if (!count)
    return std::nullopt;
  return parse_decimal_allowing_plus<std::uint32_t>(trim_unicode_space(*count));
}

// Non-empty lines of `git status --porcelain` and the branch's own commits in the worktree; 0 where the folder is
// missing, git fails or prints something else.
std::pair<std::uint64_t, std::uint64_t> git_counts(const std::filesystem::path& folder,
                                                   const std::optional<std::filesystem::path>& parent_folder,
                                                   const std::string& branch) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return {0, 0};
  std::uint64_t uncommitted = 0;
  if (auto status = git::run_git(folder.string(), {"status", "--porcelain"})) {
    std::string_view rest = *status;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      uncommitted += !line.empty();
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return {uncommitted, own_commits(folder, parent_folder, branch).value_or(0)};
}

struct Enriched {
  Chat chat;
  std::optional<std::string> last_status;
};

// The workspace folders of the chats' profiles (a child's is its parent's: a child is given its parent's profile),
// each profile read once however many rows of one call name it.
class WorkspaceFolders {
public:
  explicit WorkspaceFolders(const std::filesystem::path& data_folder) : data_{data_folder} {}

  // The folder of the profile `profile_id` names, when there is one.
  std::optional<std::filesystem::path> of(const std::optional<json>& profile_id) {
    std::optional<std::int32_t> id;
    if (profile_id && profile_id->is_number_integer()) {
      const auto number = profile_id->get<std::int64_t>();
      if (number >= INT32_MIN && number <= INT32_MAX)
        id = static_cast<std::int32_t>(number);
    } else if (profile_id && profile_id->is_string())
      id = parse_decimal_allowing_plus<std::int32_t>(profile_id->get<std::string>());
    if (!id)
      return std::nullopt;
    auto [known, added] = read_.try_emplace(*id);
    if (added)
      known->second = read(*id);
    return known->second;
  }

private:
  std::optional<std::filesystem::path> read(std::int32_t id) const {
    auto folder = user_settings::workspace_profiles::profile_folder(data_, id);
    if (!folder || !*folder || (*folder)->empty())
      return std::nullopt;
    return **folder;
  }

  user_settings::AppData data_;
  std::map<std::int32_t, std::optional<std::filesystem::path>> read_;
};

SubAgentStatus status_record(Enriched row, const std::filesystem::path& data_folder, WorkspaceFolders& workspaces) {
  SubAgentStatus record{std::move(row.chat)};
  const auto folder = worktree_folder(data_folder, record.id);
  record.branch_name = branch_name(record.id);
  std::tie(record.uncommitted_files, record.commit_count) =
      git_counts(folder, workspaces.of(record.workspace_profile_id), record.branch_name);
  record.worktree_path = folder.string();
  record.is_running = row.last_status == "processing";
  record.last_status = std::move(row.last_status);
  return record;
}

Result<Enriched> enrich(::morvane::database::Connection& connection, Chat chat) {
  auto status = rows::last_model_status(connection, chat.id);
  if (!status)
    return fail("Failed to query last status: {}", status.error().message);
  return Enriched{std::move(chat), std::move(*status)};
}

Result<std::filesystem::path> data_folder_of(const shell::AppHandle& app) {
  auto folder = app.data_folder();
  if (!folder)
    return fail("Failed to get app data dir: {}", "no data folder is known");
  return *folder;
}

// A value's text for a summary: texts unchanged, numbers in their shortest form, anything else as compact JSON.
std::string rendered(const json& value) {
  if (value.is_string())
    return value.get<std::string>();
  return value.dump();
}

// At most 200 bytes, never cut inside a character, "..." after a cut.
std::string shortened(std::string text) {
  if (text.size() <= 200)
    return text;
  text.resize(utf8_floor(text, 200));
  return text + "...";
}

} // namespace

Result<std::vector<SubAgentStatus>> get_sub_agents(const shell::AppHandle& app, const std::string& parent_chat_id) {
  std::vector<Enriched> children;
  {
    auto pooled = MORVANE_TRY(detail::connection());
    auto chats = MORVANE_TRY(rows::child_chats(*pooled, parent_chat_id));
    for (auto& chat : chats) {
      auto enriched = MORVANE_TRY(enrich(*pooled, std::move(chat)));
      children.push_back(std::move(enriched));
    }
  }
  auto data_folder = MORVANE_TRY(data_folder_of(app));
  WorkspaceFolders workspaces(data_folder);
  std::vector<SubAgentStatus> list;
  for (auto& child : children)
    list.push_back(status_record(std::move(child), data_folder, workspaces));
  return list;
}

Result<SubAgentStatus> get_enriched_sub_agent_status(const shell::AppHandle& app, const std::string& chat_id) {
  std::optional<Enriched> child;
  {
    auto pooled = MORVANE_TRY(detail::connection());
    auto chat = rows::chat_row(*pooled, chat_id);
    if (!chat)
      return fail("Failed to query sub-agent chat: {}", chat.error().message);
    if (!*chat)
      return fail("Sub-agent chat '{}' not found", chat_id);
    auto enriched = MORVANE_TRY(enrich(*pooled, std::move(**chat)));
    child = std::move(enriched);
  }
  auto data_folder = MORVANE_TRY(data_folder_of(app));
  WorkspaceFolders workspaces(data_folder);
  return status_record(std::move(*child), data_folder, workspaces);
}

Result<SubAgentResult> sub_agent_result(const shell::AppHandle&, const std::string& child_chat_id) {
  if (detail::is_blank(child_chat_id))
    return fail_text("child_chat_id must not be empty");
  auto pooled = MORVANE_TRY(detail::connection());
  auto facts = rows::child_facts(*pooled, child_chat_id);
  if (!facts)
    return fail("Failed to query child chat: {}", facts.error().message);
  if (!*facts)
    return fail("Chat '{}' not found.", child_chat_id);
  if (!(*facts)->parent_chat_id)
    return fail_text("Chat is not a sub-agent (no parentChatId).");
  auto latest = rows::latest_model_message(*pooled, child_chat_id);
  if (!latest)
    return fail("Failed to query latest AI message: {}", latest.error().message);
  if (!*latest)
    return SubAgentResult{.success = false, .message = "No AI message found in sub-agent chat."};

  const json& message = (*latest)->message;
  std::string text;
  std::vector<ToolCallSummary> calls;
  if (message.is_object()) {
    if (auto found = message.find("text"); found != message.end() && found->is_string())
      text = found->get<std::string>();
    if (auto parts = message.find("parts"); parts != message.end() && parts->is_array()) {
      for (const auto& element : *parts) {
        auto part = ::morvane::database::read_stored_part(element);
        const auto* call = part ? std::get_if<::morvane::database::FunctionCall>(&*part) : nullptr;
        if (!call)
          continue;
        std::string name = call->name().value_or("unknown");
        std::string summary = summarize_tool_args(name, call->args().value_or(nullptr));
        calls.push_back({std::move(name), std::move(summary)});
      }
    }
  }
  const std::uint64_t count = calls.size();
  return SubAgentResult{.title = (*facts)->title,
                        .message_id = (*latest)->id,
                        .text = std::move(text),
                        .status = message.is_object() ? (*latest)->status.value_or("unknown") : "unknown",
                        .tool_call_count = count,
                        .tool_calls = std::move(calls)};
}

Result<SubAgentCheck> check_sub_agent_status(const shell::AppHandle& app, const std::string& chat_id) {
  if (detail::is_blank(chat_id))
    return fail_text("chat_id must not be empty");
  auto pooled = MORVANE_TRY(detail::connection());
  auto facts = rows::child_facts(*pooled, chat_id);
  if (!facts)
    return fail("Failed to query chat: {}", facts.error().message);
  if (!*facts)
    return fail("Chat '{}' not found.", chat_id);
  if (!(*facts)->parent_chat_id)
    return SubAgentCheck{};
  auto data_folder = MORVANE_TRY(data_folder_of(app));
  return SubAgentCheck{.is_sub_agent = true,
                       .parent_chat_id = *(*facts)->parent_chat_id,
                       .chat_id = chat_id,
                       .worktree_path = worktree_folder(data_folder, chat_id).string(),
                       .branch_name = branch_name(chat_id)};
}

std::string summarize_tool_args(std::string_view tool_name, const json& given) {
  // Runs on a chat-completions provider store the arguments as the provider sent them: one JSON text.
  const json args = given.is_string() ? json::parse(given.get_ref<const std::string&>(), nullptr, false) : given;
  if (!args.is_object())
    return "";
  const char* key = nullptr;
  if (tool_name == "execute_command") {
    key = "command";
  } else {
    for (const char* candidate : {"path", "source_path", "searchPath", "search_path", "url", "query", "command",
                                  "child_chat_id", "childChatId", "instruction"}) {
      if (args.contains(candidate)) {
        key = candidate;
        break;
      }
    }
  }
  if (!key) {
    std::string keys;
    for (const auto& [name, value] : args.items())
      keys += (keys.empty() ? "" : ", ") + name;
    return "args: " + keys;
  }
  auto found = args.find(key);
  std::string summary = found == args.end() ? std::string() : shortened(rendered(*found));
  if (std::string_view(key) == "source_path") {
    if (auto destination = args.find("dest_path");
        destination != args.end() && destination->is_string() && !destination->get_ref<const std::string&>().empty())
      return fmt::format("{} -> {}", summary, destination->get<std::string>());
  }
  return summary;
}

} // namespace morvane::commands::sub_agent
