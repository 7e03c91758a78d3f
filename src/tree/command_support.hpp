#pragma once

// Pieces shared by the tree commands' sources (not part of the folder's interface).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "tree/tree_records.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::message_tree::detail {

using ::morvane::database::Connection;

// Runs `work` inside one IMMEDIATE transaction: committed when it succeeds, rolled back when it fails (or throws).
// Taking the write lock up front means the reads that decide what to write see the state the writes land on.
template <class Work> auto in_write_transaction(Connection& connection, Work&& work) -> std::invoke_result_t<Work> {
  auto transaction =
      MORVANE_TRY(::morvane::database::Transaction::begin(connection, ::morvane::database::TransactionKind::Immediate));
  auto result = std::forward<Work>(work)();
  if (!result)
    return result;
  MORVANE_TRY(transaction.commit());
  return result;
}

// Takes a pooled connection and runs `work` on it; the pool's error text when none can be had.
template <class Work> auto with_connection(Work&& work) -> std::invoke_result_t<Work, Connection&> {
  auto connection = MORVANE_TRY(::morvane::database::get_connection());
  return std::forward<Work>(work)(*connection);
}

// The parent of a message of the chat: none for a root and for a message the chat does not hold.
inline Result<std::optional<std::string>> read_parent(Connection& connection, std::string_view chat_id,
                                                      std::string_view message_id) {
  auto row = MORVANE_TRY(
      connection.first_row_cached("SELECT parentId FROM messages WHERE id = ? AND chat_id = ?", message_id, chat_id));
  if (!row.found)
    return std::optional<std::string>{};
  return row.statement.get_optional_text(0);
}

// The data map of a fresh assistant placeholder.
inline nlohmann::json placeholder_data(std::int64_t step, const std::optional<std::string>& model,
                                       const std::optional<std::string>& service_tier,
                                       const std::optional<std::string>& previous_interaction_id) {
  nlohmann::json data = {{"text", ""}, {"status", "processing"}, {"step", step}, {"logs", nlohmann::json::array()}};
  if (model)
    data["model"] = *model;
  if (service_tier)
    data["serviceTier"] = *service_tier;
  if (previous_interaction_id) {
    data["previousInteractionId"] = *previous_interaction_id;
    data["previous_interaction_id"] = *previous_interaction_id;
  }
  return data;
}

// Reads the chat's tree after a committed change and sends it as "tree-update".
Result<TreeSnapshot> publish_snapshot(Connection& connection, const shell::AppHandle& app, std::string_view chat_id);

// A sibling map as the value tree an event carries.
nlohmann::json sibling_map_value(const SiblingMap& map);

} // namespace morvane::commands::message_tree::detail
