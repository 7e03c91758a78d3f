#include "git/tool_arms.hpp"

#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "tools/tool_results.hpp"

namespace morvane::git {

namespace {

using nlohmann::json;
using OptText = std::optional<std::string>;
using commands::tool_executor::to_result;

// One call: its arguments read by kind, and the side it runs on.
struct Call {
  const json& args;
  Executor& executor;
  const Token& token;

  const json* find(std::string_view key) const {
    if (!args.is_object())
      return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  }
  OptText opt_text(std::string_view key) const {
    const json* value = find(key);
    return value && value->is_string() ? OptText(value->get<std::string>()) : std::nullopt;
  }
  std::string text(std::string_view key) const { return opt_text(key).value_or(""); }
  std::optional<bool> opt_flag(std::string_view key) const {
    const json* value = find(key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
  }
  bool flag(std::string_view key) const { return opt_flag(key).value_or(false); }
  // A non-negative integer written without a fraction or exponent; its low 32 bits.
  std::optional<std::uint32_t> count(std::string_view key) const {
    const json* value = find(key);
    if (!value || !value->is_number_integer())
      return std::nullopt;
    if (value->is_number_unsigned())
      return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    const std::int64_t number = value->get<std::int64_t>();
    return number < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  }
  std::optional<std::vector<std::string>> list(std::string_view key) const {
    const json* value = find(key);
    if (!value || !value->is_array())
      return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : *value) {
      if (item.is_string())
        items.push_back(item.get<std::string>());
    }
    return items;
  }
};

Result<json> ack(Result<void> result, std::string message) {
  if (!result)
    return tl::unexpected(result.error());
  return json{{"message", std::move(message)}, {"success", true}};
}

std::string remote_shown(const OptText& remote) {
  return remote.value_or("default remote");
}

using Arm = Result<json> (*)(const Call&);

struct ArmRow {
  std::string_view name;
  Arm arm;
};

constexpr std::array<ArmRow, 25> kArms{{
    {"git_status", [](const Call& c) { return to_result(git_status(c.executor, c.token)); }},
    {"git_log", [](const Call& c) { return to_result(git_log(c.executor, c.count("limit"), c.token)); }},
    {"git_branches", [](const Call& c) { return to_result(git_branches(c.executor, c.token)); }},
    {"git_diff",
     [](const Call& c) {
       const bool staged = c.opt_flag("staged").value_or(false);
       if (auto file = c.opt_text("file"))
         return to_result(git_diff_file(c.executor, *file, staged, c.token));
       return to_result(git_diff(c.executor, staged, c.token));
     }},
    {"git_stash_list", [](const Call& c) { return to_result(git_stash_list(c.executor, c.token)); }},
    {"git_stage",
     [](const Call& c) {
       if (!c.flag("all")) {
         std::string file = c.text("file");
         return ack(git_stage_file(c.executor, file, c.token), "Staged " + file);
       }
       return ack(git_stage_all(c.executor, c.list("exclude"), c.token), "Staged all changes");
     }},
    {"git_unstage",
     [](const Call& c) {
       if (c.flag("all"))
         return ack(git_unstage_all(c.executor, c.token), "Unstaged all files");
       std::string file = c.text("file");
       return ack(git_unstage_file(c.executor, file, c.token), "Unstaged " + file);
     }},
    {"git_commit", [](const Call& c) { return to_result(git_commit(c.executor, c.text("message"), c.token)); }},
    {"git_discard_file",
     [](const Call& c) {
       std::string file = c.text("file");
       return ack(git_discard_file(c.executor, file, c.token), "Discarded changes for " + file);
     }},
    {"git_checkout_branch",
     [](const Call& c) {
       std::string branch = c.text("branch");
       return ack(git_checkout_branch(c.executor, branch, c.token), "Checked out branch '" + branch + "'");
     }},
    {"git_create_branch",
     [](const Call& c) {
       std::string name = c.text("name");
       return ack(git_create_branch(c.executor, name, c.opt_text("from_branch"), c.token),
                  "Created and checked out branch '" + name + "'");
     }},
    {"git_stash_push",
     [](const Call& c) {
       return ack(git_stash_push(c.executor, c.opt_text("message"), c.token), "Stashed working tree changes");
     }},
    {"git_stash_pop",
     [](const Call& c) {
       return ack(git_stash_pop(c.executor, c.opt_text("ref_name"), c.token), "Popped stash into working tree");
     }},
    {"git_stash_apply",
     [](const Call& c) {
       return ack(git_stash_apply(c.executor, c.opt_text("ref_name"), c.token), "Applied stash to working tree");
     }},
    {"git_stash_drop",
     [](const Call& c) {
       std::string ref_name = c.text("ref_name");
       return ack(git_stash_drop(c.executor, ref_name, c.token), "Dropped stash entry '" + ref_name + "'");
     }},
    {"git_fetch",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       return ack(git_fetch(c.executor, remote, c.flag("prune"), c.token), "Fetched from " + remote_shown(remote));
     }},
    {"git_pull",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       const bool rebase = c.flag("rebase");
       return ack(git_pull(c.executor, remote, rebase, c.token),
                  "Pulled from " + remote_shown(remote) + (rebase ? " (rebase)" : ""));
     }},
    {"git_push",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       return ack(git_push(c.executor, remote, c.opt_text("branch"), c.flag("force"), c.flag("set_upstream"), c.token),
                  "Pushed to " + remote_shown(remote));
     }},
    {"git_merge",
     [](const Call& c) {
       std::string branch = c.text("branch");
       return ack(git_merge(c.executor, branch, c.opt_flag("no_ff"), c.token), "Merged branch '" + branch + "'");
     }},
    {"git_show",
     [](const Call& c) { return to_result(git_show(c.executor, c.text("sha"), c.opt_flag("stat"), c.token)); }},
    {"git_blame",
     [](const Call& c) {
       return to_result(git_blame(c.executor, c.text("file"), c.count("start_line"), c.count("end_line"), c.token));
     }},
    {"git_revert",
     [](const Call& c) {
       std::string sha = c.text("sha");
       return ack(git_revert(c.executor, sha, c.opt_flag("no_commit"), c.token), "Reverted commit '" + sha + "'");
     }},
    {"git_remote_list", [](const Call& c) { return to_result(git_remote_list(c.executor, c.token)); }},
    {"git_tag_list", [](const Call& c) { return to_result(git_tag_list(c.executor, c.token)); }},
    {"git_tag_create",
     [](const Call& c) {
       std::string name = c.text("name");
       return ack(git_tag_create(c.executor, name, c.opt_text("message"), c.token), "Created tag '" + name + "'");
     }},
}};

constexpr std::array<std::string_view, 25> kNames = [] {
  std::array<std::string_view, 25> names{};
  for (std::size_t i = 0; i < kArms.size(); ++i)
    names[i] = kArms[i].name;
  return names;
}();

} // namespace

std::span<const std::string_view> git_tool_names() {
  return kNames;
}

Result<nlohmann::json> run_git_tool(std::string_view name, const nlohmann::json& args, Executor& executor,
                                    const Token& token) {
  for (const auto& row : kArms) {
    if (row.name == name)
      return row.arm(Call{args, executor, token});
  }
  return fail("Unknown tool: {}", name);
}

} // namespace morvane::git
