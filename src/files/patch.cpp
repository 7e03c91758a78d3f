// Line patches checked against line codes, and exact-text patches; each answers with the diff of its change.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

namespace {

// A text as the file reader shows it: the carriage return of every "\r\n" dropped. `dropped` holds, in order, the
// positions in the shown text of the line feeds that lost one.
struct ShownText {
  std::string text;
  std::vector<std::size_t> dropped;

  // The file's position of the boundary before shown position `at`: a dropped carriage return lies inside a span that
  // starts at its line feed and outside one that ends there.
  std::size_t in_file(std::size_t at) const {
    return at + static_cast<std::size_t>(std::lower_bound(dropped.begin(), dropped.end(), at) - dropped.begin());
  }
};

ShownText shown(std::string_view text) {
  ShownText view;
  view.text.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
      view.dropped.push_back(view.text.size());
      continue;
    }
    view.text += text[at];
  }
  return view;
}

// `text` with every "\r\n" made "\n", then, with `crlf`, every "\n" made "\r\n".
std::string with_line_ends(std::string_view text, bool crlf) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
      continue;
    if (text[at] == '\n' && crlf)
      out += '\r';
    out += text[at];
  }
  return out;
}

// Where `search` (not empty) occurs in `text`, non-overlapping, from left to right, as file spans. A file with
// "\r\n" line ends is read without their carriage returns, so the model's search text has bare line feeds: it is
// matched against the text as the reader showed it, and a line end of the search stands for either form.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text, std::string_view search) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (text.find("\r\n") == std::string_view::npos) {
    for (std::size_t found = text.find(search); found != std::string_view::npos;
         found = text.find(search, found + search.size()))
      spans.emplace_back(found, found + search.size());
    return spans;
  }
  const ShownText view = shown(text);
  const std::string needle = with_line_ends(search, false);
  for (std::size_t found = view.text.find(needle); found != std::string::npos;
       found = view.text.find(needle, found + needle.size()))
    spans.emplace_back(view.in_file(found), view.in_file(found + needle.size()));
  return spans;
}

// The replacement's line ends in the file's own form: "\r\n" in a file where most line ends are, so that a patch
// never leaves a file of two kinds of line ends.
std::string replacement_for(std::string_view text, std::string_view replace) {
  std::size_t crlf = 0;
  std::size_t lf = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    ++(at > 0 && text[at - 1] == '\r' ? crlf : lf);
  if (crlf == 0)
    return std::string(replace);
  return with_line_ends(replace, crlf > lf);
}

// Every occurrence of `search` (not empty) replaced by `replace`.
std::string replace_all(std::string_view text, std::string_view search, std::string_view replace) {
  const auto spans = occurrences(text, search);
  const std::string replacement = replacement_for(text, replace);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(start, begin - start));
    out.append(replacement);
    start = end;
  }
  out.append(text.substr(start));
  return out;
}

bool contains(std::string_view text, std::string_view search) {
  return !search.empty() && !occurrences(text, search).empty();
}

} // namespace

Result<std::string> line_patched_text(std::string_view text, const PatchFileByLineArgs& args,
                                      const std::vector<std::string>& known) {
  const auto pieces = split_edit_pieces(text);
  const std::size_t n = pieces.size();

  std::vector<char> seen(n, 0);
  std::vector<std::string> mismatches;
  for (const auto& edit : args.edits) {
    if (edit.line_number == 0 || edit.line_number > n)
      return fail("Error: Line number {} is out of range (1-{}).", edit.line_number, n);
    const std::size_t index = edit.line_number - 1;
    if (seen[index])
      return fail("Error: Duplicate line number {} in patch request.", edit.line_number);
    seen[index] = 1;
    // A piece past the stored codes (the empty piece after a final line feed has none) gets its computed code.
    std::string actual;
    if (index < known.size()) {
      actual = known[index];
    } else {
      std::string_view piece = pieces[index];
      while (!piece.empty() && piece.back() == '\r')
        piece.remove_suffix(1);
      actual = persistent_hex_code(piece);
    }
    if (edit.expected_hash != actual)
      mismatches.push_back(
          fmt::format("Line {}: Expected {}, but found {}.", edit.line_number, edit.expected_hash, actual));
  }
  if (!mismatches.empty())
    return fail("Error: Hash verification failed for the following lines:\n{}\nThe file may have changed. Please "
                "read the file again to get updated hashes.",
                fmt::join(mismatches, "\n"));

  std::vector<std::string> updated(pieces.begin(), pieces.end());
  for (const auto& edit : args.edits) {
    const std::string_view old_piece = pieces[edit.line_number - 1];
    std::string piece = edit.new_content;
    const bool had_return = !old_piece.empty() && old_piece.back() == '\r';
    if (had_return && (piece.empty() || piece.back() != '\r'))
      piece += '\r';
    updated[edit.line_number - 1] = std::move(piece);
  }
  return fmt::format("{}", fmt::join(updated, "\n"));
}

Result<std::string> patched_text(std::string_view text, const PatchFileArgs& args) {
  // An empty search text is found everywhere and would scatter the replacement between every two characters.
  if (!contains(text, args.search_text))
    return fail_text("Error: The exact search_text was not found in the file.");
  return replace_all(text, args.search_text, args.replace_text);
}

Result<std::string> bulk_patched_text(std::string_view text, const BulkPatchArgs& args) {
  for (std::size_t k = 0; k < args.edits.size(); ++k) {
    const auto& search = args.edits[k].search_text;
    if (!contains(text, search))
      return fail("Error: Aborted bulk patch. The exact search_text for edit #{} was not found in the file.", k + 1);
  }
  std::string working(text);
  for (const auto& edit : args.edits)
    working = replace_all(working, edit.search_text, edit.replace_text);
  return working;
}

} // namespace morvane::commands::filesystem
