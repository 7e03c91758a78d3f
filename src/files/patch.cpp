// Line patches checked against line codes, and exact-text patches; each answers with the diff of its change.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

namespace {

// Every non-overlapping occurrence of `search` (not empty), from left to right.
std::string replace_all(std::string_view text, std::string_view search, std::string_view replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(search, start);
    if (found == std::string_view::npos)
      break;
    out.append(text.substr(start, found - start));
    out.append(replace);
    start = found + search.size();
  }
  out.append(text.substr(start));
  return out;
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
  if (args.search_text.empty() || text.find(args.search_text) == std::string::npos)
    return fail_text("Error: The exact search_text was not found in the file.");
  return replace_all(text, args.search_text, args.replace_text);
}

Result<std::string> bulk_patched_text(std::string_view text, const BulkPatchArgs& args) {
  for (std::size_t k = 0; k < args.edits.size(); ++k) {
    const auto& search = args.edits[k].search_text;
    if (search.empty() || text.find(search) == std::string::npos)
      return fail("Error: Aborted bulk patch. The exact search_text for edit #{} was not found in the file.", k + 1);
  }
  std::string working(text);
  for (const auto& edit : args.edits)
    working = replace_all(working, edit.search_text, edit.replace_text);
  return working;
}

} // namespace morvane::commands::filesystem
