/*
 * Turns text printed by git commands into values: status, commit, branch, stash and remote
 * records, number tuples, and strings ready to show. The functions run no command and keep no
 * state between calls. The line-based parsers cut their input with split_lines, and those that
 * build records skip a line lacking a required field instead of failing the whole parse.
 * parse_status instead walks NUL-terminated entries and words each code through
 * porcelain_to_status. split_lines and split_all return views into the caller's text, so that text
 * must outlive them. The set from collect_branch_set has the shape parse_branches takes as its
 * merged argument, so it is built first.
 */
#include "git/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace morvane::git {

namespace {

// Every piece of `text` between occurrences of `separator`, empty pieces included.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  // The separator must not be empty: find would keep matching at start and the loop would not
  // advance.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The tail is added even when empty, so n separators give n + 1 pieces and callers can address
  // fields by position.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view keyword) {
  if (keyword.empty() || keyword.size() > text.size())
    return std::string_view::npos;
  // Written as a sum because text.size() - keyword.size() is unsigned; the check above also rules
  // out a keyword longer than the text.
  for (std::size_t at = 0; at + keyword.size() <= text.size(); ++at) {
    if (std::equal(keyword.begin(), keyword.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
      return at;
  }
  return std::string_view::npos;
}

// The UTC calendar date of a Unix time as "%Y-%m-%d"; nothing outside the years a calendar library supports.
std::optional<std::string> utc_date(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86'400;
  // Division truncates toward zero, so a negative remainder needs one day less to round down:
  // second -1 gives 0 - 1 = day -1, which is 1969-12-31.
  std::int64_t days = seconds / kDay - (seconds % kDay < 0 ? 1 : 0);
  // Civil date from a day count (proleptic Gregorian, day 0 = 1970-01-01).
  days += 719'468;
  // The shift above makes day 0 fall on 0000-03-01, so a leap day comes last in its counted year.
  // An era is 400 years, or 146,097 days; subtracting 146,096 first makes negative days round down
  // too.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, days is 719,468, era 4 and
  // day_of_era 135,080, giving (135,080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March = 0, and 153 is the length of each five-month run starting there.
  // Continuing the example, day_of_year 306 gives month_index 10 and day 1.
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the counted year that began the March before, hence the extra
  // 1: 369 + 1600 + 1 = 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year < -262'143 || year > 262'142)
    return std::nullopt;
  if (year >= 0 && year <= 9999)
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
  // Years outside four digits carry an explicit sign, with the padding applied to the magnitude:
  // year -1 prints as -0001 and year 10000 as +10000.
  return fmt::format("{}{:04}-{:02}-{:02}", year < 0 ? '-' : '+', year < 0 ? -year : year, month, day);
}

// Pads with spaces to `width` characters (not bytes); longer texts stay whole.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t characters = utf8_count(text);
  std::string out(text);
  if (characters < width)
    out.append(width - characters, ' ');
  return out;
}

} // namespace

// A final newline adds no empty line, while blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // Drops one carriage return of a CRLF ending. A last line without a newline is taken as it is,
    // above.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

namespace {

// The change one column of a short-status code records; empty for a letter that records none there.
std::string_view change_word(char letter) {
  switch (letter) {
  case 'M':
    return "modified";
  case 'T':
    return "type changed";
  case 'A':
    return "added";
  case 'D':
    return "deleted";
  case 'R':
    return "renamed";
  case 'C':
    return "copied";
  default:
    return {};
  }
}

} // namespace

// Looks the code up from most to least specific: whole codes first, then a change in one column,
// then one in both. "R " gives "renamed", and "AM" gives "added in index, modified in work tree".
// Whatever matches nothing, or is not two characters long, is "unknown".
std::string porcelain_to_status(std::string_view code) {
  if (code.size() != 2)
    return "unknown";
  // The seven codes of a conflicted path, in the words git's long status uses for them (for both modified, the word
  // "unmerged" alone, as for a lone "U" column); then untracked and ignored files.
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"UU", "unmerged"},
      {"AA", "unmerged, both added"},
      {"DD", "unmerged, both deleted"},
      {"AU", "unmerged, added by us"},
      {"UA", "unmerged, added by them"},
      {"DU", "unmerged, deleted by us"},
      {"UD", "unmerged, deleted by them"},
      {"U ", "unmerged"},
      {" U", "unmerged"},
      {"??", "untracked"},
      {"!!", "ignored"},
  };
  // Has to precede the column checks, because codes such as "AA" or "DU" have a meaning as a pair
  // that their letters do not give separately.
  for (const auto& [fixed, word] : kFixed) {
    if (fixed == code)
      return std::string(word);
  }
  const char index = code[0];
  const char work_tree = code[1];
  if (index == ' ' && !change_word(work_tree).empty())
    return std::string(change_word(work_tree));
  if (work_tree == ' ' && !change_word(index).empty())
    return std::string(change_word(index));
  // A change staged and the same file changed again since: both columns hold a letter, and each says something.
  if (std::string_view("MTARC").find(index) != std::string_view::npos &&
      std::string_view("MTD").find(work_tree) != std::string_view::npos)
    return fmt::format("{} in index, {} in work tree", change_word(index), change_word(work_tree));
  return "unknown";
}

// Each entry is two code characters, a space and the path, ended by NUL. Paths are taken verbatim,
// so one may contain a newline or a quote.
std::vector<GitFileStatus> parse_status(std::string_view output) {
  std::vector<GitFileStatus> files;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    // A last entry without its NUL still counts; start then lands one past the end, which stops
    // the loop.
    if (end == std::string_view::npos)
      end = output.size();
    std::string_view entry = output.substr(start, end - start);
    start = end + 1;
    if (entry.size() < 3)
      continue;
    std::string_view code = entry.substr(0, 2);
    // A rename or copy is followed by a field of its own naming the source; the entry's path is the new name.
    if (code.find_first_of("RC") != std::string_view::npos && start < output.size()) {
      // Steps over the source name. For "R  new\0old\0" one record with path "new" results;
      // otherwise "old" would be read as an entry with the code "ol".
      end = output.find('\0', start);
      start = end == std::string_view::npos ? output.size() : end + 1;
    }
    files.push_back(GitFileStatus{std::string(code), std::string(entry.substr(3)), porcelain_to_status(code)});
  }
  return files;
}

namespace {

// The letters of git's C-style escapes and the bytes they stand for.
constexpr std::pair<char, char> kEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'t', '\t'}, {'n', '\n'}, {'v', '\v'},
                                              {'f', '\f'}, {'r', '\r'}, {'"', '"'},  {'\\', '\\'}};

// Takes an unsigned byte because a signed char above 0x7f would be negative and pass the < 0x20
// test. As written, bytes of multi-byte UTF-8 characters need no quoting.
bool needs_quoting(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\';
}

} // namespace

// Returns a plain name unchanged and puts others in double quotes with C-style escapes. A leading
// or trailing space also forces quotes, so that it stays visible, though the space itself is not
// escaped.
std::string quote_path(std::string_view name) {
  const bool padded = name.starts_with(' ') || name.ends_with(' ');
  if (!padded &&
      std::none_of(name.begin(), name.end(), [](char byte) { return needs_quoting(static_cast<unsigned char>(byte)); }))
    return std::string(name);
  std::string quoted = "\"";
  for (const char byte : name) {
    if (!needs_quoting(static_cast<unsigned char>(byte))) {
      quoted += byte;
      continue;
    }
    // Bytes with no letter escape become exactly three octal digits, so a digit following in the
    // name cannot be read as part of the escape: 0x01 gives \001 and 0x7f gives \177.
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [byte](const auto& pair) { return pair.second == byte; });
    if (escape != std::end(kEscapes))
      fmt::format_to(std::back_inserter(quoted), "\\{}", escape->first);
    else
      fmt::format_to(std::back_inserter(quoted), "\\{:03o}", static_cast<unsigned char>(byte));
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string> unquote_path(std::string_view text) {
  return unquote_c_string(text);
}

// Reads the first two whitespace-separated fields as behind and ahead, so "3\t5\n" gives {3, 5};
// later fields are ignored. The result is all or nothing: if either number is missing or does not
// parse, both are 0.
std::pair<std::uint32_t, std::uint32_t> parse_left_right(std::string_view output) {
  std::vector<std::string_view> fields;
  std::string_view rest = output;
  while (fields.size() < 2) {
    while (!rest.empty() && is_ascii_space(rest.front()))
      rest.remove_prefix(1);
    if (rest.empty())
      break;
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end]))
      ++end;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 2)
    return {0, 0};
  auto behind = parse_decimal_allowing_plus<std::uint32_t>(fields[0]);
  auto ahead = parse_decimal_allowing_plus<std::uint32_t>(fields[1]);
  if (!behind || !ahead)
    return {0, 0};
  return {*behind, *ahead};
}

// Finds the keyword, then walks left to the nearest run of digits. In " 3 files changed, 10
// insertions(+)" with "insertion", the walk skips the space, sets end after the 0, moves begin to
// the 1 and stops at the next space, giving 10. A missing keyword or number gives 0.
std::uint64_t stat_number_before(std::string_view line, std::string_view keyword) {
  std::size_t at = find_ignoring_case(line, keyword);
  if (at == std::string_view::npos || at == 0)
    return 0;
  std::size_t end = at; // one past the digits, once found
  std::size_t begin = at;
  bool found = false;
  // The decrement sits in the condition so that index 0 is visited without the unsigned counter
  // wrapping.
  for (std::size_t i = at; i-- > 0;) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (digit) {
      if (!found)
        end = i + 1;
      found = true;
      begin = i;
    } else if (found) {
      break;
    }
  }
  if (!found)
    return 0;
  return parse_decimal_allowing_plus<std::uint64_t>(line.substr(begin, end - begin)).value_or(0);
}

// Returns files, insertions and deletions from the first line holding both "file" and "changed".
// The singular keywords match the plural forms too. A part that git leaves out counts as 0, and
// with no such line all three are 0.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> parse_shortstat(std::string_view output) {
  std::string_view summary;
  for (std::string_view line : split_lines(output)) {
    if (line.find("file") != std::string_view::npos && line.find("changed") != std::string_view::npos) {
      summary = line;
      break;
    }
  }
  return {stat_number_before(summary, "file"), stat_number_before(summary, "insertion"),
          stat_number_before(summary, "deletion")};
}

std::vector<GitCommit> parse_log(std::string_view output) {
  std::vector<GitCommit> commits;
  for (std::string_view line : split_lines(output)) {
    // Fields are positional, so this order must stay in step with the format the log was printed
    // in. Five are required, the date is optional, and further pieces are ignored.
    auto pieces = split_all(line, kLogSeparator);
    if (pieces.size() < 5)
      continue;
    GitCommit commit;
    commit.sha = pieces[0];
    commit.short_sha = pieces[1];
    commit.subject = pieces[2];
    commit.author = pieces[3];
    commit.author_email = pieces[4];
    if (pieces.size() > 5)
      commit.date = pieces[5];
    commits.push_back(std::move(commit));
  }
  return commits;
}

// Header lines fill commit, author and date, and the tab-prefixed source line that follows turns
// the current values into one table row. Rows are numbered from 1 in output order, not by the line
// numbers in the headers.
std::string parse_blame_porcelain(std::string_view output) {
  std::string commit;
  std::string author;
  std::string date;
  std::uint64_t rows = 0;
  std::string table;
  auto starts = [](std::string_view line, std::string_view prefix) { return line.starts_with(prefix); };
  for (std::string_view line : split_lines(output)) {
    if (line.empty())
      continue;
    // Tested before the headers: file content follows the tab, so a source line reading "author x"
    // cannot be mistaken for one.
    if (line.front() == '\t') {
      ++rows;
      std::string_view short_id = std::string_view(commit).substr(0, 8);
      table += fmt::format("{:>4}  {}  {}  {}  | {}\n", rows, short_id, pad_right(author, 20), date, line.substr(1));
    } else if (starts(line, "author ")) {
      author = line.substr(7);
    } else if (starts(line, "author-time ")) {
      std::string_view text = line.substr(12);
      std::int64_t seconds = 0;
      // from_chars accepts no leading plus sign, so one is removed first.
      if (text.starts_with('+'))
        text.remove_prefix(1);
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // Requires the whole text to be a number, since from_chars would accept the 12 of "12x".
      // Anything else falls back to second 0, shown as 1970-01-01.
      if (error != std::errc() || end != text.data() + text.size() || text.empty())
        seconds = 0;
      if (auto day = utc_date(seconds))
        date = std::move(*day);
    } else if (starts(line, "author-") || starts(line, "committer") || starts(line, "summary") ||
               starts(line, "previous") || starts(line, "filename") || starts(line, "boundary")) {
      continue;
    } else {
      // Whatever matched no header above is taken as a commit line, and its first word as the id.
      // A further kind of header must therefore join the skipped ones, or its name would replace
      // the id.
      commit = line.substr(0, line.find(' '));
    }
  }
  if (table.empty())
    return "No blame data (file may be empty or not tracked).";
  return table;
}

std::set<std::string> collect_branch_set(std::string_view output) {
  std::set<std::string> names;
  for (std::string_view line : split_lines(output)) {
    std::string_view name = trim_unicode_space(line);
    // The marker of the current branch is cut off between two trims, so "* main" and "  main" both
    // yield "main".
    while (name.starts_with('*'))
      name.remove_prefix(1);
    name = trim_unicode_space(name);
    if (!name.empty())
      names.emplace(name);
  }
  return names;
}

std::vector<GitBranch> parse_branches(std::string_view output, const std::set<std::string>& merged) {
  std::vector<GitBranch> branches;
  for (std::string_view line : split_lines(output)) {
    // The explicit length matters: built from the literal alone, the view would end at the NUL and
    // be empty, which split_all cannot handle. The fields are marker, name and optional upstream.
    auto pieces = split_all(line, std::string_view("\0", 1));
    if (pieces.size() < 2)
      continue;
    GitBranch branch;
    branch.name = pieces[1];
    branch.is_current = pieces[0] == "*";
    // An exact match, so merged must hold names in the same form as the second field.
    branch.is_merged = merged.contains(branch.name);
    if (pieces.size() > 2 && !pieces[2].empty())
      branch.upstream = std::string(pieces[2]);
    branches.push_back(std::move(branch));
  }
  // Puts the current branch first and orders the rest by name, byte by byte.
  std::stable_sort(branches.begin(), branches.end(), [](const GitBranch& a, const GitBranch& b) {
    if (a.is_current != b.is_current)
      return a.is_current;
    return a.name < b.name;
  });
  return branches;
}

// Splits at the first two ": " only, so a message may contain more of them: "stash@{0}: On main:
// fix: typo" gives ref "stash@{0}", branch "main" and message "fix: typo". With a single separator
// the rest is the message and branch is not set.
std::vector<GitStash> parse_stash_list(std::string_view output) {
  constexpr std::string_view kSeparator = ": ";
  std::vector<GitStash> stashes;
  for (std::string_view line : split_lines(output)) {
    auto first = line.find(kSeparator);
    if (first == std::string_view::npos)
      continue;
    GitStash stash;
    stash.ref_name = line.substr(0, first);
    std::string_view description = line.substr(first + kSeparator.size());
    if (auto second = description.find(kSeparator); second != std::string_view::npos) {
      std::string_view branch = description.substr(0, second);
      while (branch.starts_with("On "))
        branch.remove_prefix(3);
      stash.branch = branch;
      stash.message = description.substr(second + kSeparator.size());
    } else {
      stash.message = description;
    }
    stashes.push_back(std::move(stash));
  }
  return stashes;
}

// Expects name, tab, URL and a type in parentheses. Each matching line becomes its own entry, so a
// remote listed for fetch and for push appears twice.
std::vector<GitRemote> parse_remote_list(std::string_view output) {
  std::vector<GitRemote> remotes;
  for (std::string_view line : split_lines(output)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos)
      continue;
    std::string_view rest = line.substr(tab + 1);
    // Searches from the right, because the URL or path may itself contain " (".
    auto open = rest.rfind(" (");
    if (open == std::string_view::npos)
      continue;
    std::string_view type = rest.substr(open + 2);
    while (type.ends_with(')'))
      type.remove_suffix(1);
    remotes.push_back(
        GitRemote{std::string(line.substr(0, tab)), std::string(rest.substr(0, open)), std::string(type)});
  }
  return remotes;
}

// Removes the user part of a URL that has a scheme: after "://", "u:p@host/x@y" becomes
// "host/x@y". Text without "://" comes back unchanged.
std::string without_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string(url);
  const std::size_t authority = scheme_end + 3;
  // The search for "@" ends at the first "/", "?" or "#", so one in the path or query is kept.
  // With none of these, npos is capped to the length.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // Takes the last "@" before that point, so a password containing an unescaped "@" is removed
  // whole.
  auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// Keeps git's order and any repeated names, unlike the sorted set of collect_branch_set; blank
// lines are dropped.
std::vector<std::string> parse_tag_list(std::string_view output) {
  std::vector<std::string> tags;
  for (std::string_view line : split_lines(output)) {
    std::string_view name = trim_unicode_space(line);
    if (!name.empty())
      tags.emplace_back(name);
  }
  return tags;
}

} // namespace morvane::git
