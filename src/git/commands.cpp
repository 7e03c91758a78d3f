#include "git/command_rows.hpp"
#include "rows/command_dsl.hpp"

// Git integration is not built yet: its rows read their arguments and answer that they are not available.
namespace morvane::git {

using namespace rows;

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("git_branches", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_checkout_branch", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"branch"}));
  table.push_back(pending("git_commit", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"message"}));
  table.push_back(pending("git_create_branch", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"name"},
                          Opt<std::string>{"fromBranch"}));
  table.push_back(pending("git_diff", Mode::async, Arg<std::string>{"path"}, Opt<bool>{"staged"}));
  table.push_back(
      pending("git_diff_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}, Opt<bool>{"staged"}));
  table.push_back(pending("git_discard_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
  table.push_back(pending("git_is_repo", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_log", Mode::async, Arg<std::string>{"path"}, Opt<std::uint32_t>{"limit"}));
  table.push_back(pending("git_repo_root", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_stage_all", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_stage_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
  table.push_back(pending("git_stash_apply", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"refName"}));
  table.push_back(pending("git_stash_drop", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"refName"}));
  table.push_back(pending("git_stash_list", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_stash_pop", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"refName"}));
  table.push_back(pending("git_stash_push", Mode::async, Arg<std::string>{"path"}, Opt<std::string>{"message"}));
  table.push_back(pending("git_status", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_unstage_all", Mode::async, Arg<std::string>{"path"}));
  table.push_back(pending("git_unstage_file", Mode::async, Arg<std::string>{"path"}, Arg<std::string>{"file"}));
}

} // namespace morvane::git
