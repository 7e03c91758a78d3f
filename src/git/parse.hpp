#pragma once

// Readers of git's output. Pure functions of the text: every git operation's parsing lives here.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "git/records.hpp"

namespace morvane::git {

// The lines of `text`: a line ends at a line feed, a carriage return right before it is dropped, and a final line
// feed starts no further line. Empty lines in between are kept.
std::vector<std::string_view> split_lines(std::string_view text);

// The status word of a two-character short-status code: "modified", "untracked", "unmerged, both added", "modified in
// index, modified in work tree", ...; "unknown" only for a code git does not write.
std::string porcelain_to_status(std::string_view code);
// The file entries of a whole `status --porcelain -z` output, in git's order. Each path is exactly the file's name
// (git neither quotes nor escapes under -z, so a name with a space or an accent can be handed back to git as is).
std::vector<GitFileStatus> parse_status(std::string_view output);
// A file name as git quotes it in its line output (C-style, in double quotes) when it holds a double quote, a
// backslash or a control character such as a line feed, so that one name stays one line, and also when it begins or
// ends with a space, so that where the name ends shows; any other name unchanged.
// Bytes above 0x7f stay as they are (git's core.quotePath=false), so that accented names stay readable.
std::string quote_path(std::string_view name);
// The name a quoted form of `quote_path` (or of git itself) stands for; nothing when `text` is not such a form.
std::optional<std::string> unquote_path(std::string_view text);
// `rev-list --count --left-right @{upstream}...HEAD`: {behind, ahead}, both 0 unless both fields read.
std::pair<std::uint32_t, std::uint32_t> parse_left_right(std::string_view output);

// The nearest run of digits left of the first occurrence of `keyword` (letter case ignored); 0 when there is none.
std::uint64_t stat_number_before(std::string_view line, std::string_view keyword);
// {files changed, insertions, deletions} from `show --shortstat` output.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> parse_shortstat(std::string_view output);

// The separator the log format writes after every field.
inline constexpr std::string_view kLogSeparator = "<<<VELVET_GIT_SEP>>>";
std::vector<GitCommit> parse_log(std::string_view output);

// `blame --line-porcelain` output as the fixed-width table the agent reads.
std::string parse_blame_porcelain(std::string_view output);

// Branch names of `branch --merged` lines, the current-branch marker removed.
std::set<std::string> collect_branch_set(std::string_view output);
// `branch --format=%(HEAD)%00%(refname:short)%00%(upstream:short)` lines, marked merged from `merged`, the current
// branch first and the rest in byte order.
std::vector<GitBranch> parse_branches(std::string_view output, const std::set<std::string>& merged);

std::vector<GitStash> parse_stash_list(std::string_view output);
std::vector<GitRemote> parse_remote_list(std::string_view output);
// A URL without the user-info of a "scheme://user:token@host/..." form; other forms come back unchanged.
std::string without_credentials(std::string_view url);
// `tag -l` lines trimmed, blank ones dropped.
std::vector<std::string> parse_tag_list(std::string_view output);

} // namespace morvane::git
