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
  const Executor& executor;
  const std::string& path;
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

  // The operation in the call's form: `local(path, ...)` or `remote(executor, ...)`.
  template <class Local, class Remote, class... A> auto run(Local local, Remote remote, const A&... values) const {
    return executor ? remote(executor, values..., token) : local(path, values..., token);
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
    {"git_status",
     [](const Call& c) {
       return to_result(c.executor ? git_status_exec(c.executor, c.token)
                                   : Result<GitStatus>(git_status(c.path, c.token)));
     }},
    {"git_log", [](const Call& c) { return to_result(c.run(&git_log, &git_log_exec, c.count("limit"))); }},
    {"git_branches", [](const Call& c) { return to_result(c.run(&git_branches, &git_branches_exec)); }},
    {"git_diff",
     [](const Call& c) {
       const bool staged = c.opt_flag("staged").value_or(false);
       if (auto file = c.opt_text("file"))
         return to_result(c.run(&git_diff_file, &git_diff_file_exec, *file, staged));
       return to_result(c.run(&git_diff, &git_diff_exec, staged));
     }},
    {"git_stash_list", [](const Call& c) { return to_result(c.run(&git_stash_list, &git_stash_list_exec)); }},
    {"git_stage",
     [](const Call& c) {
       if (!c.flag("all")) {
         std::string file = c.text("file");
         return ack(c.run(&git_stage_file, &git_stage_file_exec, file), "Staged " + file);
       }
       auto exclude = c.list("exclude");
       Result<void> staged = c.executor ? git_stage_all_exec(c.executor, exclude, c.token)
                             : exclude  ? git_stage_all_with_exclude(c.path, *exclude, c.token)
                                        : git_stage_all(c.path, c.token);
       return ack(std::move(staged), "Staged all changes");
     }},
    {"git_unstage",
     [](const Call& c) {
       if (c.flag("all"))
         return ack(c.run(&git_unstage_all, &git_unstage_all_exec), "Unstaged all files");
       std::string file = c.text("file");
       return ack(c.run(&git_unstage_file, &git_unstage_file_exec, file), "Unstaged " + file);
     }},
    {"git_commit", [](const Call& c) { return to_result(c.run(&git_commit, &git_commit_exec, c.text("message"))); }},
    {"git_discard_file",
     [](const Call& c) {
       std::string file = c.text("file");
       return ack(c.run(&git_discard_file, &git_discard_file_exec, file), "Discarded changes for " + file);
     }},
    {"git_checkout_branch",
     [](const Call& c) {
       std::string branch = c.text("branch");
       return ack(c.run(&git_checkout_branch, &git_checkout_branch_exec, branch),
                  "Checked out branch '" + branch + "'");
     }},
    {"git_create_branch",
     [](const Call& c) {
       std::string name = c.text("name");
       return ack(c.run(&git_create_branch, &git_create_branch_exec, name, c.opt_text("from_branch")),
                  "Created and checked out branch '" + name + "'");
     }},
    {"git_stash_push",
     [](const Call& c) {
       return ack(c.run(&git_stash_push, &git_stash_push_exec, c.opt_text("message")), "Stashed working tree changes");
     }},
    {"git_stash_pop",
     [](const Call& c) {
       return ack(c.run(&git_stash_pop, &git_stash_pop_exec, c.opt_text("ref_name")), "Popped stash into working tree");
     }},
    {"git_stash_apply",
     [](const Call& c) {
       return ack(c.run(&git_stash_apply, &git_stash_apply_exec, c.opt_text("ref_name")),
                  "Applied stash to working tree");
     }},
    {"git_stash_drop",
     [](const Call& c) {
       std::string ref_name = c.text("ref_name");
       return ack(c.run(&git_stash_drop, &git_stash_drop_exec, ref_name), "Dropped stash entry '" + ref_name + "'");
     }},
    {"git_fetch",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       return ack(c.run(&git_fetch, &git_fetch_exec, remote, c.flag("prune")), "Fetched from " + remote_shown(remote));
     }},
    {"git_pull",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       const bool rebase = c.flag("rebase");
       return ack(c.run(&git_pull, &git_pull_exec, remote, rebase),
                  "Pulled from " + remote_shown(remote) + (rebase ? " (rebase)" : ""));
     }},
    {"git_push",
     [](const Call& c) {
       auto remote = c.opt_text("remote");
       return ack(
           c.run(&git_push, &git_push_exec, remote, c.opt_text("branch"), c.flag("force"), c.flag("set_upstream")),
           "Pushed to " + remote_shown(remote));
     }},
    {"git_merge",
     [](const Call& c) {
       std::string branch = c.text("branch");
       return ack(c.run(&git_merge, &git_merge_exec, branch, c.opt_flag("no_ff")), "Merged branch '" + branch + "'");
     }},
    {"git_show",
     [](const Call& c) { return to_result(c.run(&git_show, &git_show_exec, c.text("sha"), c.opt_flag("stat"))); }},
    {"git_blame",
     [](const Call& c) {
       return to_result(c.run(&git_blame, &git_blame_exec, c.text("file"), c.count("start_line"), c.count("end_line")));
     }},
    {"git_revert",
     [](const Call& c) {
       std::string sha = c.text("sha");
       return ack(c.run(&git_revert, &git_revert_exec, sha, c.opt_flag("no_commit")), "Reverted commit '" + sha + "'");
     }},
    {"git_remote_list", [](const Call& c) { return to_result(c.run(&git_remote_list, &git_remote_list_exec)); }},
    {"git_tag_list", [](const Call& c) { return to_result(c.run(&git_tag_list, &git_tag_list_exec)); }},
    {"git_tag_create",
     [](const Call& c) {
       std::string name = c.text("name");
       return ack(c.run(&git_tag_create, &git_tag_create_exec, name, c.opt_text("message")),
                  "Created tag '" + name + "'");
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

Result<nlohmann::json> run_git_tool(std::string_view name, const nlohmann::json& args, const Executor& executor,
                                    const std::string& path, const Token& token) {
  for (const auto& row : kArms) {
    if (row.name == name)
      return row.arm(Call{args, executor, path, token});
  }
  return fail("Unknown tool: {}", name);
}

} // namespace morvane::git
