/*
 * Stores, lists, shows, patches and deletes scripts kept by name in the application database. Each
 * public function takes its own connection with the caller's token, and `MORVANE_TRY` passes a
 * failure on at once, so later steps can rely on the earlier ones. The SQL work lies in the
 * `database` functions; this layer adds time stamps, wording and the patch logic. A missing script
 * is an error text for reading, patching and deleting, but an empty optional from
 * `read_saved_python_code`.
 */
#include "system/saved_python.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.hpp"
#include "files/filesystem.hpp"
#include "storage/database.hpp"
#include "storage/saved_python.hpp"

namespace morvane::commands::system {

namespace {

// Clamped at zero, so a clock set before 1970 gives 0 instead of a negative stamp.
std::int64_t now_millis() {
  return std::max<std::int64_t>(0, time::unix_millis());
}

Error not_found(const std::string& name) {
  return Error(fmt::format("Saved Python '{}' not found.", name));
}

// Every occurrence of `search` (not empty) replaced, left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view search, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  // `from` moves past each match in the source text, so inserted text is not searched again. With
  // "aa" replaced by "b" in "aaaaa", matches at 0 and 2 leave `from` at 4, and the result is
  // "bba". An empty `search` would match at `from` forever, which is why `patch_saved_python`
  // refuses it first.
  for (std::size_t at; (at = text.find(search, from)) != std::string_view::npos; from = at + search.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  // After a match at the very end `from` equals the size, and `substr` then gives an empty tail
  // rather than throwing.
  out.append(text.substr(from));
  return out;
}

} // namespace

Result<void> save_python_code(const std::string& name, const std::optional<std::string>& file_path,
                              const std::string& code, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  return database::save_python_code(*connection, name, file_path, code, now_millis());
}

Result<std::optional<std::string>> read_saved_python_code(const std::string& name, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  return database::read_saved_python_code(*connection, name);
}

Result<std::string> list_saved_python(const ListSavedPythonArgs& args, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto entries = MORVANE_TRY(database::list_saved_python(*connection, args.filter));
  // The wording depends on whether a filter is present, not on its content: an empty filter text
  // still counts as one.
  if (entries.empty())
    return std::string(args.filter ? "No saved Python scripts found matching the filter."
                                   : "No saved Python scripts found.");
  std::string text = fmt::format("Saved Python scripts ({}):", entries.size());
  for (const auto& entry : entries)
    text += fmt::format("\n  • {} ({}) — {} chars, updated {}", entry.name, entry.file_path.value_or("no path"),
                        entry.length, entry.updated_at);
  return text;
}

Result<std::string> read_saved_python(const std::string& name, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  auto script = MORVANE_TRY(database::read_saved_python(*connection, name));
  if (!script)
    return tl::unexpected(not_found(name));
  const auto lines = filesystem::split_read_lines((script)->code);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += fmt::format("{} | {} | {}\n", i + 1, filesystem::persistent_hex_code(lines[i]), lines[i]);
  // `size()` counts bytes, so a two-byte UTF-8 letter adds 2 to this figure.
  text +=
      fmt::format("\n--- Saved Python: {} ---\nFile path: {}\nLast updated: {}\nLines: {}\nChars: {}\n", name,
                  (script)->file_path.value_or("(none)"), (script)->updated_at, lines.size(), (script)->code.size());
  return text;
}

Result<std::string> patch_saved_python(const PatchSavedPythonArgs& args, const CancellationToken& token) {
  if (args.search_text.empty())
    return fail_text("Error: search_text must not be empty.");
  auto connection = MORVANE_TRY(database::get_connection(token));
  // Begun before the read, so the code checked and patched below is still the stored one when the
  // update runs.
  auto transaction = MORVANE_TRY(database::Transaction::begin(*connection, database::TransactionKind::Immediate));
  auto code = MORVANE_TRY(database::read_saved_python_code(*connection, args.name));
  if (!code)
    return tl::unexpected(not_found(args.name));
  // The match is exact and runs over the whole code, so `search_text` may span lines. No match
  // ends the call before anything is written.
  if ((code)->find(args.search_text) == std::string::npos)
    return fail_text("Error: The exact search_text was not found in the saved Python code.");
  const std::string patched = replace_all(*code, args.search_text, args.replace_text);
  MORVANE_TRY(database::update_saved_python_code(*connection, args.name, patched, now_millis()));
  // The diff is built only after this succeeds, so a returned diff describes a stored change.
  MORVANE_TRY(transaction.commit());
  return filesystem::generate_diff(*code, patched, args.name);
}

Result<std::string> delete_saved_python(const std::string& name, const CancellationToken& token) {
  auto connection = MORVANE_TRY(database::get_connection(token));
  // The number of deleted rows tells a missing name from a deletion, with no separate lookup.
  auto deleted = MORVANE_TRY(database::delete_saved_python(*connection, name));
  if (deleted == 0)
    return tl::unexpected(not_found(name));
  return fmt::format("Successfully deleted saved Python '{}'.", name);
}

} // namespace morvane::commands::system
