/*
 * Cuts text to a byte limit and collects the ids above a leaf. Database failures do not reach the
 * caller as errors: the leaf lookup turns them into none, and the walk returns the ids gathered so
 * far. The walk uses that lookup only when no leaf is passed in.
 */
#include "tree/read_support.hpp"

#include "core/utf8.hpp"
#include "tree/message_tree.hpp"

namespace morvane::commands::tree_read {

std::string cut_snippet(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  // With a limit of 3, "abéd" gives "abé...": é fills bytes 2 and 3, so the cut moves from 3 to 4.
  std::string snippet(text.substr(0, utf8_ceil(text, limit)));
  snippet += "...";
  return snippet;
}

std::optional<std::string> current_leaf_or_none(::morvane::database::Connection& connection, std::string_view chat_id) {
  auto leaf = message_tree::read_current_leaf(connection, chat_id);
  return leaf ? std::move(*leaf) : std::nullopt;
}

std::unordered_set<std::string> walk_path_ids(::morvane::database::Connection& connection, std::string_view chat_id,
                                              const std::optional<std::string>& leaf, int max_steps) {
  std::unordered_set<std::string> ids;
  std::optional<std::string> current = leaf ? leaf : current_leaf_or_none(connection, chat_id);
  if (!current)
    return ids;
  auto statement = connection.prepare_cached("SELECT parentId FROM messages WHERE chat_id = ? AND id = ?");
  if (!statement) {
    ids.insert(std::move(*current));
    return ids;
  }
  // The bound is inclusive: `max_steps` 2 allows three ids, the leaf and two ancestors.
  for (int steps = 0; steps <= max_steps && !ids.contains(*current); ++steps) {
    ids.insert(*current);
    statement->reset();
    statement->bind_all(chat_id, *current);
    auto row = statement->step();
    if (!row || !*row)
      break;
    auto parent = statement->get_optional_text(0);
    if (!parent || !*parent)
      break;
    current = std::move(*parent);
  }
  statement->reset();
  return ids;
}

} // namespace morvane::commands::tree_read
