/*
 * Answers two questions about a folder by running git in it and turning exit status and output
 * into a text or a failure. run_git starts the process for both and fails only when its output
 * could not be collected, so a non-zero exit counts as success there and each caller must judge
 * the wait status itself.
 */
#include "system/git_info.hpp"

#include <algorithm>
#include <cctype>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/child_process.hpp"
#include "workspace/shell_command.hpp"

namespace morvane::commands::system {

namespace {

namespace wx = workspace_executor;

Result<wx::CollectedOutput> run_git(const std::string& folder, std::vector<std::string> args,
                                    const CancellationToken& token) {
  wx::ProcessSpec spec;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder;
  // get_git_diff recognises one of git's complaints by its wording, so it depends on this
  // environment keeping messages untranslated.
  for (const auto& [name, value] : wx::kGitEnvironment)
    spec.env.emplace_back(name, value);
  auto output = wx::collect_output(spec, token);
  if (!output)
    return fail_text(os_error_text(output.error()));
  return std::move(*output);
}

constexpr std::string_view kNotARepository = "Not a git repository";

} // namespace

Result<std::string> get_git_diff(const std::string& workspace_path, const CancellationToken& token) {
  auto run = MORVANE_TRY(run_git(workspace_path, {"diff"}, token));
  if (wx::exit_code_of(run.wait_status) != 0) {
    // Under LC_ALL=C git's complaint is stable; anything else is passed on in git's own words.
    std::string err = utf8_lossy(run.err);
    // Lowered on a copy, because err is returned in git's own spelling when the search finds
    // nothing.
    std::string lowered = err;
    for (auto& c : lowered)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "fatal: not a git repository" inside a repository's folder tree gone wrong, "warning: Not a git repository"
    // (and a usage text) outside any.
    if (lowered.find("not a git repository") != std::string::npos)
      return fail_text(std::string(kNotARepository));
    auto trimmed = trim_ascii_space(err);
    if (trimmed.empty())
      return fail("git diff failed: {}", wx::describe_wait_status(run.wait_status));
    return fail_text(std::string(trimmed));
  }
  std::string diff = utf8_lossy(run.out);
  // Trimming serves the test alone. A diff with content goes back untouched, since its spaces and
  // final newline belong to the patch.
  if (trim_ascii_space(diff).empty())
    return std::string("No unstaged changes found in git.");
  return diff;
}

Result<std::string> get_git_branch(const std::string& path, const CancellationToken& token) {
  auto run = MORVANE_TRY(run_git(path, {"rev-parse", "--abbrev-ref", "HEAD"}, token));
  if (wx::exit_code_of(run.wait_status) != 0)
    return fail_text(std::string(kNotARepository));
  std::string out = utf8_lossy(run.out);
  // Drops the newline git prints after the name: "main\n" becomes "main".
  auto branch = trim_ascii_space(out);
  if (branch.empty())
    return fail_text("No branch found");
  return std::string(branch);
}

} // namespace morvane::commands::system
