#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "git/git.hpp"
#include "git/parse.hpp"
#include "workspace/executor.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/own_files.hpp"
#include "workspace/path_checks.hpp"

namespace morvane::git {

namespace {

namespace fs = std::filesystem;
namespace wx = workspace_executor;
using Args = std::vector<std::string>;

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

// A value git would take for an option. Checked on the text as passed: git receives exactly that text, and a
// leading blank already makes it a non-option.
Result<void> refuse_option_like(std::string_view what, const std::string& value) {
  if (value.starts_with('-'))
    return fail("{} cannot begin with '-': {}", what, value);
  return {};
}

Result<void> refuse_option_like(std::string_view what, const std::optional<std::string>& value) {
  return value ? refuse_option_like(what, *value) : Result<void>{};
}

// One operation's git: the executor and the call's token.
class Repo {
public:
  Repo(Executor& executor, const Token& token) : executor_(executor), token_(token) {}

  Result<std::string> run(const Args& args) const { return git_output(executor_, args, token_); }
  // The same with the bytes git wrote, for output that names files (which need not be UTF-8).
  Result<std::string> run_bytes(const Args& args) const { return git_bytes(executor_, args, token_); }
  Result<void> run_quietly(const Args& args) const {
    MORVANE_TRY(run(args));
    return {};
  }
  // What git printed when it succeeded, nothing when it failed or could not run in a folder here. An error only
  // when git could not be run at all through an SSH executor (its connection is down): no answer about the folder
  // may hide that.
  Result<std::optional<std::string>> probe(const Args& args) const {
    auto result = executor_.git(args, std::nullopt, token_);
    if (!result && executor_.is_remote())
      return tl::unexpected(result.error());
    if (!result || result->exit_code != 0)
      return std::optional<std::string>();
    return std::optional(utf8_lossy(result->stdout));
  }
  // What git printed, also when it failed part-way, and whether it succeeded; nothing printed when it could not run
  // in a folder here. An error as for `probe`.
  Result<std::pair<bool, std::string>> attempt(const Args& args) const {
    auto result = executor_.git(args, std::nullopt, token_);
    if (!result && executor_.is_remote())
      return tl::unexpected(result.error());
    if (!result)
      return std::pair<bool, std::string>(false, std::string());
    return std::pair<bool, std::string>(result->exit_code == 0, utf8_lossy(result->stdout));
  }
  bool remote() const { return executor_.is_remote(); }

private:
  Executor& executor_;
  const Token& token_;
};

std::string trimmed(const Result<std::string>& output) {
  return output ? std::string(trim_unicode_space(*output)) : std::string();
}

// The work tree's top level as git prints it (links resolved); empty when git cannot tell.
std::string top_level(const Repo& repo) {
  return trimmed(repo.run({"rev-parse", "--show-toplevel"}));
}

// --- the program's own files -------------------------------------------------------------------------------------

// The program's data folder lies on this machine, and may lie inside a repository there (a home folder kept in git):
// what moves or removes files of the work tree must leave it, as the file tools do. A remote work tree holds none of
// it.

// Why discarding `file` (from the top level, or absolute) may not touch it, or nothing when it may: the guard of the
// file tools on the path it names (a cleaned or restored file is removed or replaced as itself).
std::optional<std::string> discard_refusal(const Repo& repo, const std::string& file) {
  if (repo.remote())
    return std::nullopt;
  const std::string root = top_level(repo);
  if (root.empty())
    return std::nullopt;
  return wx::own_files_refusal(file.starts_with('/') ? file : root + "/" + file, false);
}

// The pathspecs that leave the data folder out of a change of the whole work tree: everything from the top but the
// data folder when it lies inside; nothing when it does not. A work tree that lies in the data folder itself is
// refused.
Result<Args> without_data_folder(const Repo& repo) {
  const auto data = paths::data_folder();
  if (repo.remote() || !data)
    return Args{};
  const std::string root = top_level(repo);
  if (root.empty())
    return Args{};
  std::error_code error;
  const fs::path own = fs::weakly_canonical(*data, error);
  if (wx::in_data_folder(fs::weakly_canonical(root, error)))
    return fail("'{}' is in this program's data folder", root);
  const fs::path relative = own.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || relative == ".")
    return Args{};
  return Args{":/", ":(exclude,top,literal)" + relative.string()};
}

// The file a caller names, in the form the listings show it: a name whose bytes are not UTF-8 is listed quoted (as
// the file tools list it), one holding a line feed or a quote is shown in git's own quoted form, and either form
// comes back here as the name it stands for. Any other text is the name itself, byte for byte.
std::string named_file(const std::string& file) {
  return unquote_path(trim_unicode_space(file)).value_or(file);
}

// --- status ----------------------------------------------------------------------------------------------------

// Whether a name read from the top level leads out of it ("../x", "a/../../x"). git takes such a name from the top
// as matching nothing: staging it would answer success and stage nothing.
bool leaves_top(std::string_view file) {
  int depth = 0;
  for (std::size_t at = 0; at <= file.size();) {
    std::size_t slash = file.find('/', at);
    if (slash == std::string_view::npos)
      slash = file.size();
    const std::string_view part = file.substr(at, slash - at);
    if (part == "..") {
      if (--depth < 0)
        return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return false;
}

// A file name as `status` lists it: from the repository's top level, whichever folder of the work tree git runs in
// (a workspace can be one package of a larger repository), and as a path and nothing else: without the magic, git
// reads "*.txt" or "[ab].txt" as a pattern (staging every .txt file, untracked ones included) and ":(top)x" as a
// path from the top level. An absolute name stands for itself, and git refuses one outside the work tree; a
// relative one that leads out of the top level is refused here. The empty name stays empty, for git to refuse:
// ":(top,literal)" alone would name the whole work tree. `magic` goes before git's own ("exclude,").
Result<std::string> top_path(const std::string& file, std::string_view magic = {}) {
  if (file.empty())
    return file;
  if (file.starts_with('/'))
    return fmt::format(":({}literal){}", magic, file);
  if (leaves_top(file))
    return fail("'{}' is outside the repository: file names are read from its top level, as git_status lists them",
                file);
  return fmt::format(":({}top,literal){}", magic, file);
}

// Every untracked file one by one, NUL-separated so that names come back unquoted.
const Args kStatusArgs{"status", "--porcelain", "-z", "-uall"};

bool is_work_tree(const Repo& repo) {
  auto output = repo.run({"rev-parse", "--is-inside-work-tree"});
  return output && trim_unicode_space(*output) == "true";
}

// Whether the branch has a commit: a new repository's branch has none until its first commit ("unborn").
bool has_head(const Repo& repo) {
  return repo.run({"rev-parse", "-q", "--verify", "HEAD"}).has_value();
}

// The branch HEAD names, asked where git named none otherwise: then it has no commit yet. Nothing when HEAD is
// detached.
std::optional<std::string> unborn_branch(const Repo& repo) {
  auto name = repo.run({"symbolic-ref", "-q", "--short", "HEAD"});
  if (!name || trim_unicode_space(*name).empty())
    return std::nullopt;
  return std::string(trim_unicode_space(*name));
}

Result<GitStatus> status(const Repo& repo) {
  GitStatus status;
  // One rev-parse asks whether this is a work tree, for its top level and for the branch, and prints one line per
  // answer, in that order, up to the first it cannot give. The first line alone says whether this is a work tree.
  const auto asked =
      MORVANE_TRY(repo.attempt({"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--abbrev-ref", "HEAD"}));
  const auto& [answered, output] = asked;
  const std::string_view lines = output;
  const std::size_t first_end = lines.find('\n');
  if (first_end == std::string_view::npos || trim_unicode_space(lines.substr(0, first_end)) != "true")
    return status;
  status.is_repo = true;
  auto set_branch = [&](std::string_view printed) {
    std::string_view name = trim_unicode_space(printed);
    if (!name.empty() && name != "HEAD")
      status.current_branch = std::string(name);
  };
  // A branch name holds no line break, so its line is the last; the top level is what stands between.
  const std::string_view rest = lines.substr(first_end + 1);
  const std::size_t branch_start = rest.empty() ? std::string_view::npos : rest.rfind('\n', rest.size() - 2);
  if (answered && branch_start != std::string_view::npos) {
    status.repo_root = std::string(trim_unicode_space(rest.substr(0, branch_start)));
    set_branch(rest.substr(branch_start + 1));
  } else {
    // Failed part-way (a branch without a commit prints "HEAD" before failing): what it printed does not say
    // which answer is which, so the two questions are asked one at a time.
    if (auto root = repo.run({"rev-parse", "--show-toplevel"}))
      status.repo_root = std::string(trim_unicode_space(*root));
    if (auto branch = repo.run({"rev-parse", "--abbrev-ref", "HEAD"}))
      set_branch(*branch);
    // A branch without a commit yet (a new repository's): HEAD names it all the same.
    if (!status.current_branch)
      status.current_branch = unborn_branch(repo);
  }
  if (auto porcelain = repo.run_bytes(kStatusArgs))
    status.files = parse_status(*porcelain);
  // A listed name must be one the caller can give back: bytes that are not UTF-8 would reach the caller as U+FFFD,
  // a name that matches no file. Such a name, and one beginning with a quote, is listed quoted (`named_file`).
  for (auto& file : status.files)
    file.path = quoted_name(file.path);
  if (auto counts = repo.run({"rev-list", "--count", "--left-right", "@{upstream}...HEAD"}))
    std::tie(status.behind, status.ahead) = parse_left_right(*counts);
  status.has_changes = !status.files.empty();
  return status;
}

// --- diffs -----------------------------------------------------------------------------------------------------

Result<std::string> diff(const Repo& repo, bool staged, const std::string* file) {
  Args args{"diff"};
  if (staged)
    args.push_back("--cached");
  args.push_back("--no-color");
  if (file) {
    args.push_back("--");
    args.push_back(MORVANE_TRY(top_path(*file)));
  }
  return repo.run(args);
}

// --- staging ---------------------------------------------------------------------------------------------------

// Takes what `specs` name out of the index again. Without a commit there is nothing to restore the index from:
// `restore --staged` fails with "could not resolve HEAD", and the entries are removed from the index instead (the
// work tree is never touched; "-f": an entry differs from both the file and the missing HEAD).
Result<void> unstage(const Repo& repo, const Args& specs, bool all = false) {
  Args args;
  if (has_head(repo))
    args = {"restore", "--staged", "--"};
  else if (all)
    args = {"rm", "--cached", "-r", "-f", "-q", "--ignore-unmatch", "--"};
  else
    args = {"rm", "--cached", "-r", "-f", "-q", "--"};
  args.insert(args.end(), specs.begin(), specs.end());
  return repo.run_quietly(args);
}

// The excluded files never enter the index: they are left out of the one `git add` (staging everything and then
// taking them out again failed in a repository without a commit, with the excluded file left staged). One staged
// before is taken out again, so that none of them is staged afterwards. An empty name excludes nothing.
Result<void> stage_all(const Repo& repo, const std::vector<std::string>* exclude) {
  if (!exclude)
    return repo.run_quietly({"add", "-A"});
  Args add{"add", "-A", "--", ":/"};
  Args left_out;
  for (const auto& file : *exclude) {
    if (file.empty())
      continue;
    left_out.push_back(MORVANE_TRY(top_path(file)));
    add.push_back(MORVANE_TRY(top_path(file, "exclude,")));
  }
  if (left_out.empty())
    return repo.run_quietly({"add", "-A"});
  MORVANE_TRY(repo.run_quietly(add));
  Args staged{"diff", "--cached", "--name-only", "-z", "--"};
  staged.insert(staged.end(), left_out.begin(), left_out.end());
  const std::string names = MORVANE_TRY(repo.run_bytes(staged));
  Args still;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    if (end == std::string::npos)
      end = names.size();
    if (end > at)
      still.push_back(MORVANE_TRY(top_path(names.substr(at, end - at))));
    at = end + 1;
  }
  return still.empty() ? Result<void>{} : unstage(repo, still);
}

// The name `status` lists for `file`: an absolute name inside the work tree without the top level's folder.
std::string listed_name(const Repo& repo, const std::string& file) {
  if (!file.starts_with('/'))
    return file;
  const std::string root = top_level(repo);
  if (root.empty() || !file.starts_with(root + "/"))
    return file;
  return file.substr(root.size() + 1);
}

// The two status characters `status` lists `file` with, byte for byte by the path it shows; nothing when it is not
// listed (unchanged, or no such file).
std::optional<std::string> listed_code(const Repo& repo, const std::string& file) {
  auto porcelain = repo.run_bytes(kStatusArgs);
  if (!porcelain)
    return std::nullopt;
  const std::string listed = listed_name(repo, file);
  for (auto& entry : parse_status(*porcelain)) {
    if (entry.path == listed)
      return std::move(entry.code);
  }
  return std::nullopt;
}

// A file the index holds as new (added, or the new name of a rename or copy) that is not in a merge's conflict:
// there is nothing in HEAD to restore it from.
bool new_in_index(std::string_view code) {
  const bool unmerged = code[0] == 'U' || code[1] == 'U' || code == "AA" || code == "DD";
  return !unmerged && (code[0] == 'A' || code[0] == 'R' || code[0] == 'C');
}

// The name is used exactly as given: "notes.txt " and " notes.txt" are files of their own, never notes.txt. Only a
// name with nothing but white space is refused, before git runs. The file becomes what HEAD holds, in the index and
// in the work tree alike: a change restored from the index only stayed staged and went into the next commit. A file
// that is new (untracked, or staged as new) is removed: from the index and the work tree.
Result<void> discard(const Repo& repo, const std::string& file) {
  if (is_blank(file))
    return fail_text("File path cannot be empty");
  const std::string spec = MORVANE_TRY(top_path(file));
  if (auto reason = discard_refusal(repo, file))
    return fail("Failed to discard '{}': {}", file, *reason);
  const auto code = listed_code(repo, file);
  if (code == "??")
    return repo.run_quietly({"clean", "-f", "--", spec});
  if (code && new_in_index(*code))
    return repo.run_quietly({"rm", "-f", "-q", "-r", "--", spec});
  if (!has_head(repo))
    return repo.run_quietly({"checkout", "--", spec});
  return repo.run_quietly({"checkout", "HEAD", "--", spec});
}

// --- commits ---------------------------------------------------------------------------------------------------

std::string_view first_line(std::string_view message) {
  auto end = message.find('\n');
  if (end == std::string_view::npos)
    return message;
  std::string_view line = message.substr(0, end);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

// On this machine a multi-line message goes through a file of its own (mkstemp: private to this user, one per commit,
// so two commits at once never share it), removed whatever the commit's outcome.
Result<void> commit_from_file(const Repo& repo, const std::string& message) {
  std::error_code unusable;
  const fs::path folder = fs::temp_directory_path(unusable);
  if (unusable)
    return fail("Failed to write commit message: {}", unusable.message());
  std::string path = (folder / fmt::format("velvet-git-commit-{}-XXXXXX.txt", ::getpid())).string();
  Descriptor file(::mkstemps(path.data(), 4));
  if (file.get() < 0)
    return fail("Failed to write commit message: {}", os_error_text(errno));
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      const int error = errno;
      ::unlink(path.c_str());
      return fail("Failed to write commit message: {}", os_error_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(file.release());
  auto committed = repo.run_quietly({"commit", "-F", path});
  ::unlink(path.c_str());
  return committed;
}

Result<GitCommitResult> commit(const Repo& repo, const std::string& message) {
  if (is_blank(message))
    return fail_text("Commit message cannot be empty");
  MORVANE_TRY(!repo.remote() && message.find('\n') != std::string::npos ? commit_from_file(repo, message)
                                                                        : repo.run_quietly({"commit", "-m", message}));
  auto sha = MORVANE_TRY(repo.run({"rev-parse", "--short", "HEAD"}));
  auto stat = repo.run({"show", "--shortstat", "--format=", "HEAD"});
  auto [files, insertions, deletions] = parse_shortstat(stat ? *stat : std::string());
  return GitCommitResult{std::string(trim_unicode_space(sha)), std::string(first_line(message)), files, insertions,
                         deletions};
}

Result<void> check_sha(const std::string& sha) {
  if (is_blank(sha))
    return fail_text("Commit SHA cannot be empty");
  return refuse_option_like("Commit SHA", sha);
}

Result<void> revert(const Repo& repo, const std::string& sha, std::optional<bool> no_commit) {
  if (auto ok = check_sha(sha); !ok)
    return ok;
  Args args{"revert", sha};
  if (no_commit.value_or(false))
    args.push_back("--no-commit");
  return repo.run_quietly(args);
}

// --- history ---------------------------------------------------------------------------------------------------

Result<std::vector<GitCommit>> log(const Repo& repo, std::optional<std::uint32_t> limit) {
  const std::uint32_t count = std::min<std::uint32_t>(limit.value_or(50), 500);
  std::string format = "--pretty=format:";
  for (std::string_view field : {"%H", "%h", "%s", "%an", "%ae", "%aI"}) {
    format += field;
    format += kLogSeparator;
  }
  auto output = MORVANE_TRY(repo.run({"log", fmt::format("-{}", count), format, "--no-color"}));
  return parse_log(output);
}

Result<std::string> show(const Repo& repo, const std::string& sha, std::optional<bool> stat) {
  MORVANE_TRY(check_sha(sha));
  Args args{"show", sha, "--no-color"};
  if (stat.value_or(false))
    args.push_back("--stat");
  return repo.run(args);
}

Result<std::string> blame(const Repo& repo, const std::string& file, std::optional<std::uint32_t> start,
                          std::optional<std::uint32_t> end) {
  if (is_blank(file))
    return fail_text("File path cannot be empty");
  Args args{"blame", "--line-porcelain"};
  if (start && end)
    args.push_back(fmt::format("-L{},{}", *start, *end));
  else if (start)
    args.push_back(fmt::format("-L{},+1", *start));
  args.push_back("--");
  // blame takes a path, not a pathspec: a name from the top level is reached from this folder through the way up.
  args.push_back(file.starts_with('/') ? file : trimmed(repo.run({"rev-parse", "--show-cdup"})) + file);
  auto output = MORVANE_TRY(repo.run(args));
  return parse_blame_porcelain(output);
}

// --- branches --------------------------------------------------------------------------------------------------

// A branch without a commit yet is no ref, so git lists no branch for it: it is listed here as the current one, as
// git status names it ("On branch main", "No commits yet").
Result<std::vector<GitBranch>> branches(const Repo& repo) {
  auto listing = MORVANE_TRY(repo.run({"branch", "--format=%(HEAD)%00%(refname:short)%00%(upstream:short)"}));
  auto merged = repo.run({"branch", "--merged", "HEAD"});
  auto found = parse_branches(listing, collect_branch_set(merged ? *merged : std::string()));
  if (std::none_of(found.begin(), found.end(), [](const GitBranch& branch) { return branch.is_current; })) {
    if (auto unborn = unborn_branch(repo))
      found.insert(found.begin(), GitBranch{*unborn, true, false, std::nullopt});
  }
  return found;
}

Result<void> check_branch(const std::string& name) {
  if (is_blank(name))
    return fail_text("Branch name cannot be empty");
  return refuse_option_like("Branch name", name);
}

// The "--" makes the name a branch only: a branch named like a file would otherwise restore that file from the
// index, throwing its changes away while answering that the branch was checked out.
Result<void> checkout(const Repo& repo, const std::string& branch) {
  if (auto ok = check_branch(branch); !ok)
    return ok;
  return repo.run_quietly({"checkout", branch, "--"});
}

Result<void> create_branch(const Repo& repo, const std::string& name, const std::optional<std::string>& from) {
  if (auto ok = check_branch(name); !ok)
    return ok;
  if (auto ok = refuse_option_like("Base branch", from); !ok)
    return ok;
  Args args{"checkout", "-b", name};
  if (from && !from->empty())
    args.push_back(*from);
  return repo.run_quietly(args);
}

Result<void> merge(const Repo& repo, const std::string& branch, std::optional<bool> no_ff) {
  if (auto ok = check_branch(branch); !ok)
    return ok;
  Args args{"merge", branch};
  if (no_ff.value_or(false))
    args.push_back("--no-ff");
  return repo.run_quietly(args);
}

// --- stashes ---------------------------------------------------------------------------------------------------

Result<std::vector<GitStash>> stash_list(const Repo& repo) {
  auto output = MORVANE_TRY(repo.run({"stash", "list", "--no-color"}));
  return parse_stash_list(output);
}

// The local time of this machine, also for a remote workspace.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The commit the newest stash names; empty when there is none.
std::string newest_stash(const Repo& repo) {
  return trimmed(repo.run({"rev-parse", "-q", "--verify", "refs/stash"}));
}

Result<void> stash_push(const Repo& repo, const std::optional<std::string>& message) {
  std::string text;
  if (message && !message->empty()) {
    text = *message;
  } else {
    // An unreadable branch is no failure: the message then says "WIP on  (...)".
    std::string branch = trimmed(repo.run({"rev-parse", "--abbrev-ref", "HEAD"}));
    text = fmt::format("WIP on {} ({})", branch, local_timestamp());
  }
  Args push{"stash", "push", "-u", "-m", text};
  const auto specs = without_data_folder(repo);
  if (!specs)
    return fail("Failed to stash: {}", specs.error().message);
  if (!specs->empty()) {
    push.push_back("--");
    push.insert(push.end(), specs->begin(), specs->end());
  }
  const std::string before = newest_stash(repo);
  if (auto pushed = repo.run_quietly(push); !pushed)
    return pushed;
  // With nothing to save git makes no stash, yet exits with success.
  if (newest_stash(repo) == before)
    return fail_text("No local changes to save");
  return {};
}

Result<void> stash_take(const Repo& repo, std::string_view verb, const std::optional<std::string>& ref_name) {
  const std::string reference = ref_name.value_or("stash@{0}");
  if (auto ok = refuse_option_like("Stash reference", reference); !ok)
    return ok;
  return repo.run_quietly({"stash", std::string(verb), reference});
}

// --- remotes ---------------------------------------------------------------------------------------------------

Result<std::vector<GitRemote>> remote_list(const Repo& repo) {
  auto output = MORVANE_TRY(repo.run({"remote", "-v"}));
  auto remotes = parse_remote_list(output);
  for (auto& remote : remotes)
    remote.url = without_credentials(remote.url);
  return remotes;
}

Result<void> fetch_or_pull(const Repo& repo, std::string_view verb, const std::optional<std::string>& remote, bool flag,
                           std::string_view flag_argument) {
  if (auto ok = refuse_option_like("Remote", remote); !ok)
    return ok;
  Args args{std::string(verb)};
  if (remote)
    args.push_back(*remote);
  if (flag)
    args.push_back(std::string(flag_argument));
  return repo.run_quietly(args);
}

std::string config_value(const Repo& repo, const std::string& key) {
  return trimmed(repo.run({"config", "--get", key}));
}

// The remote a plain `git push` would push the current branch to.
std::string default_push_remote(const Repo& repo) {
  std::string branch = trimmed(repo.run({"rev-parse", "--abbrev-ref", "HEAD"}));
  if (!branch.empty() && branch != "HEAD") {
    if (auto remote = config_value(repo, "branch." + branch + ".pushRemote"); !remote.empty())
      return remote;
  }
  if (auto remote = config_value(repo, "remote.pushDefault"); !remote.empty())
    return remote;
  if (!branch.empty() && branch != "HEAD") {
    if (auto remote = config_value(repo, "branch." + branch + ".remote"); !remote.empty())
      return remote;
  }
  return "origin";
}

Result<void> push(const Repo& repo, const std::optional<std::string>& remote, const std::optional<std::string>& branch,
                  bool force, bool set_upstream) {
  if (auto ok = refuse_option_like("Remote", remote); !ok)
    return ok;
  if (auto ok = refuse_option_like("Branch name", branch); !ok)
    return ok;
  Args args{"push"};
  if (remote)
    args.push_back(*remote);
  else if (branch)
    args.push_back(default_push_remote(repo));
  if (branch)
    args.push_back(*branch);
  if (force)
    args.push_back("--force");
  if (set_upstream)
    args.push_back("-u");
  return repo.run_quietly(args);
}

// --- tags ------------------------------------------------------------------------------------------------------

Result<std::vector<std::string>> tag_list(const Repo& repo) {
  auto output = MORVANE_TRY(repo.run({"tag", "-l", "--sort=-creatordate"}));
  return parse_tag_list(output);
}

Result<void> tag_create(const Repo& repo, const std::string& name, const std::optional<std::string>& message) {
  if (auto ok = refuse_option_like("Tag name", name); !ok)
    return ok;
  if (message)
    return repo.run_quietly({"tag", "-a", name, "-m", *message});
  return repo.run_quietly({"tag", name});
}

} // namespace

// --- runners ---------------------------------------------------------------------------------------------------

Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args, const Token& token) {
  wx::LocalExecutor executor(folder);
  return git_output(executor, args, token);
}

Result<std::string> git_output(Executor& executor, const std::vector<std::string>& args, const Token& token) {
  auto output = MORVANE_TRY(git_bytes(executor, args, token));
  return utf8_lossy(output);
}

Result<std::string> git_bytes(Executor& executor, const std::vector<std::string>& args, const Token& token) {
  auto result = MORVANE_TRY(executor.git(args, std::nullopt, token));
  if (result.exit_code == 0)
    return std::move(result.stdout);
  if (std::string_view text = trim_unicode_space(result.stderr); !text.empty())
    return fail_text(std::string(text));
  if (std::string_view text = trim_unicode_space(result.stdout); !text.empty())
    return fail_text(utf8_lossy(text));
  return fail("git {} exited with status exit status: {}", fmt::join(args, " "), result.exit_code);
}

// --- operations ------------------------------------------------------------------------------------------------

bool git_is_repo(Executor& executor, const Token& token) {
  return is_work_tree(Repo(executor, token));
}

Result<std::string> git_repo_root(Executor& executor, const Token& token) {
  auto output = MORVANE_TRY(Repo(executor, token).run({"rev-parse", "--show-toplevel"}));
  return std::string(trim_unicode_space(output));
}

Result<GitStatus> git_status(Executor& executor, const Token& token) {
  return status(Repo(executor, token));
}

Result<std::string> git_diff(Executor& executor, bool staged, const Token& token) {
  return diff(Repo(executor, token), staged, nullptr);
}
Result<std::string> git_diff_file(Executor& executor, const std::string& file, bool staged, const Token& token) {
  const std::string name = named_file(file);
  return diff(Repo(executor, token), staged, &name);
}

Result<void> git_stage_file(Executor& executor, const std::string& file, const Token& token) {
  const std::string spec = MORVANE_TRY(top_path(named_file(file)));
  return Repo(executor, token).run_quietly({"add", "--", spec});
}
Result<void> git_stage_all(Executor& executor, const std::optional<std::vector<std::string>>& exclude,
                           const Token& token) {
  if (!exclude)
    return stage_all(Repo(executor, token), nullptr);
  std::vector<std::string> names;
  std::ranges::transform(*exclude, std::back_inserter(names), named_file);
  return stage_all(Repo(executor, token), &names);
}
Result<void> git_unstage_file(Executor& executor, const std::string& file, const Token& token) {
  const std::string spec = MORVANE_TRY(top_path(named_file(file)));
  return unstage(Repo(executor, token), {spec});
}
Result<void> git_unstage_all(Executor& executor, const Token& token) {
  // The whole index, also from a folder below the top level, where "." would leave the rest of the tree staged.
  return unstage(Repo(executor, token), {":/"}, true);
}
Result<void> git_discard_file(Executor& executor, const std::string& file, const Token& token) {
  return discard(Repo(executor, token), named_file(file));
}

Result<GitCommitResult> git_commit(Executor& executor, const std::string& message, const Token& token) {
  return commit(Repo(executor, token), message);
}
Result<void> git_revert(Executor& executor, const std::string& sha, std::optional<bool> no_commit, const Token& token) {
  return revert(Repo(executor, token), sha, no_commit);
}

Result<std::vector<GitCommit>> git_log(Executor& executor, std::optional<std::uint32_t> limit, const Token& token) {
  return log(Repo(executor, token), limit);
}
Result<std::string> git_show(Executor& executor, const std::string& sha, std::optional<bool> stat, const Token& token) {
  return show(Repo(executor, token), sha, stat);
}
Result<std::string> git_blame(Executor& executor, const std::string& file, std::optional<std::uint32_t> start_line,
                              std::optional<std::uint32_t> end_line, const Token& token) {
  return blame(Repo(executor, token), named_file(file), start_line, end_line);
}

Result<std::vector<GitBranch>> git_branches(Executor& executor, const Token& token) {
  return branches(Repo(executor, token));
}
Result<void> git_checkout_branch(Executor& executor, const std::string& branch, const Token& token) {
  return checkout(Repo(executor, token), branch);
}
Result<void> git_create_branch(Executor& executor, const std::string& name,
                               const std::optional<std::string>& from_branch, const Token& token) {
  return create_branch(Repo(executor, token), name, from_branch);
}
Result<void> git_merge(Executor& executor, const std::string& branch, std::optional<bool> no_ff, const Token& token) {
  return merge(Repo(executor, token), branch, no_ff);
}

Result<std::vector<GitStash>> git_stash_list(Executor& executor, const Token& token) {
  return stash_list(Repo(executor, token));
}
Result<void> git_stash_push(Executor& executor, const std::optional<std::string>& message, const Token& token) {
  return stash_push(Repo(executor, token), message);
}
Result<void> git_stash_pop(Executor& executor, const std::optional<std::string>& ref_name, const Token& token) {
  return stash_take(Repo(executor, token), "pop", ref_name);
}
Result<void> git_stash_apply(Executor& executor, const std::optional<std::string>& ref_name, const Token& token) {
  return stash_take(Repo(executor, token), "apply", ref_name);
}
Result<void> git_stash_drop(Executor& executor, const std::string& ref_name, const Token& token) {
  return stash_take(Repo(executor, token), "drop", ref_name);
}

Result<std::vector<GitRemote>> git_remote_list(Executor& executor, const Token& token) {
  return remote_list(Repo(executor, token));
}
Result<void> git_fetch(Executor& executor, const std::optional<std::string>& remote, bool prune, const Token& token) {
  return fetch_or_pull(Repo(executor, token), "fetch", remote, prune, "--prune");
}
Result<void> git_pull(Executor& executor, const std::optional<std::string>& remote, bool rebase, const Token& token) {
  return fetch_or_pull(Repo(executor, token), "pull", remote, rebase, "--rebase");
}
Result<void> git_push(Executor& executor, const std::optional<std::string>& remote,
                      const std::optional<std::string>& branch, bool force, bool set_upstream, const Token& token) {
  return push(Repo(executor, token), remote, branch, force, set_upstream);
}

Result<std::vector<std::string>> git_tag_list(Executor& executor, const Token& token) {
  return tag_list(Repo(executor, token));
}
Result<void> git_tag_create(Executor& executor, const std::string& name, const std::optional<std::string>& message,
                            const Token& token) {
  return tag_create(Repo(executor, token), name, message);
}

} // namespace morvane::git
