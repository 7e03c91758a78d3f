#pragma once

// Pieces shared by the checkpoint and flowchart readers (not part of the folder's interface): byte-bounded
// snippets and the raw upward walk from a leaf.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/sqlite.hpp"

namespace morvane::commands::tree_read {

// `text` whole when it has at most `limit` bytes; else every character whose first byte lies before byte `limit`,
// then "...". The cut moves past continuation bytes so that it never splits a UTF-8 character.
std::string cut_snippet(std::string_view text, std::size_t limit);

// The chat's currentLeafId; none for a chat without a row, a NULL leaf and any failure.
std::optional<std::string> current_leaf_or_none(::morvane::database::Connection& connection, std::string_view chat_id);

// The ids from `leaf` (or the chat's current leaf when none is given) upward through parent links, taking at most
// `max_steps` parent steps. Every row counts, whatever its deletion and summary flags; the leaf stays in the set
// even when no row has it. A repeated id, a missing row, a NULL parent or a failed read ends the walk.
std::unordered_set<std::string> walk_path_ids(::morvane::database::Connection& connection, std::string_view chat_id,
                                              const std::optional<std::string>& leaf, int max_steps);

} // namespace morvane::commands::tree_read
