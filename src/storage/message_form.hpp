#pragma once

// The one stored form of a chat message.
//
// A message travels as one JSON object: eight fixed keys (`id`, `role`, `parentId`/`parent_id`, `timestamp`,
// `status`, `model`, `is_deleted`/`isDeleted`, `isSummary`/`is_summary`) and any number of free keys, its data
// map. Stored, it is split four ways:
//   - the fixed keys go to fixed columns of its `messages` row;
//   - thirteen often-read data values are promoted to columns of their own (PromotedFields);
//   - five arrays go to sub-tables, one row per element (`thoughts`, `editHistory`, `textBoundaries`, `parts`,
//     `logs`);
//   - the rest stays as compact JSON text in the column `data` (file contents moved to `blobs`, per-step
//     diagnostics moved to `diagnostic_chunks`).
//
// Every writer of a `messages` row uses the same pieces in the same order: `extract_promoted` on the data map;
// a copy of the data map through `strip_promoted` and `strip_sub_table_arrays` as the `data` text;
// `upsert_message_row`; `write_sub_tables` after the row. `internal_put_message` does all of it for a whole
// message. Readers reverse it: parse `data`, `read_promoted` + `merge_promoted`, `read_sub_tables`.
//
// None of these functions opens a transaction: they run inside whatever transaction the caller holds (the
// savepoints they use nest inside it). Data maps are JSON objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {
struct StepRecords;
} // namespace morvane::database

namespace morvane::commands::database {

using ::morvane::database::Connection;
using ::morvane::database::Statement;

// The thirteen promoted values, each present only when the data map held it in the form its column takes.
struct PromotedFields {
  std::optional<std::string> text;                    // `text`, a string
  std::optional<std::int64_t> step;                   // `step`, an integer within signed 64 bits
  std::optional<std::string> content;                 // `content`, a string
  std::optional<double> cost;                         // `cost`, else `request_cost_usd`, any number
  std::optional<std::int64_t> loop_count;             // `loopCount`, an integer
  std::optional<std::int64_t> max_loops;              // `maxLoops`, an integer
  std::optional<std::string> reaction;                // `reaction`, a string
  std::optional<bool> is_edited;                      // `isEdited`, a boolean
  std::optional<std::string> thought_text;            // `thoughtText`, a string
  std::optional<std::string> interaction_id;          // `interactionId`, a string
  std::optional<std::string> previous_interaction_id; // `previousInteractionId`, else `previous_interaction_id`
  std::optional<std::string> service_tier;            // `serviceTier`, a string
  std::optional<double> elapsed_time;                 // `elapsedTime`, any number

  friend bool operator==(const PromotedFields&, const PromotedFields&) = default;
};

// The promoted columns in the order `read_promoted` reads them, for SELECT lists.
inline constexpr const char* kPromotedColumns =
    "text, step, content, cost, loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, "
    "previous_interaction_id, service_tier, elapsed_time";

// Reads the promoted values out of a data map; a value of another form (a `step` of 3.0, an `isEdited` of
// "yes") is not taken. Changes nothing.
PromotedFields extract_promoted(const nlohmann::json& data);

// Removes from a data map the seventeen keys whose values live in columns (or nowhere), whatever their value:
// the thirteen promoted keys, `request_cost_usd`, `previous_interaction_id`, `_dataLoaded` and `role`.
void strip_promoted(nlohmann::json& data);

// Removes the five sub-table arrays from a data map.
void strip_sub_table_arrays(nlohmann::json& data);

// Writes each present value into the data map under its key (`cost`, never `request_cost_usd`), replacing
// what is there. `cost` and `elapsedTime` are written only when finite. The texts are moved out of `promoted`.
void merge_promoted(nlohmann::json& data, PromotedFields promoted);

// Reads the promoted columns of the current row, starting at `first_column`, in `kPromotedColumns` order.
// Fails with the column type error when a column holds a value of another kind.
Result<PromotedFields> read_promoted(const Statement& row, int first_column);

// Stores the five arrays of `data` as rows of their sub-tables for `message_id`, whose `messages` row must
// exist. Only a key holding a non-empty array is written, replacing the message's rows of that table as a
// whole: an absent key, another value or an empty array leaves the stored rows as they are. Each table is
// replaced inside a savepoint, so a failed insert leaves that table's rows as they were before the call and
// ends the call with "write_sub_tables: <table> INSERT failed (message_id=.., <field>=..): <cause>".
Result<void> write_sub_tables(Connection& connection, std::string_view message_id, const nlohmann::json& data);

// Where appended rows start: the order index of the first part and of the first thought written (each row's index
// in its array is added to it).
struct SubTableStart {
  std::int64_t parts = 0;
  std::int64_t thoughts = 0;
};

// Adds `records` to the message's sub-table rows, leaving the rows stored before in place: what a step of an answer
// still being written adds. A thought or text boundary of a turn already stored replaces it. The failure texts are
// those of `write_sub_tables`.
Result<void> append_sub_tables(Connection& connection, std::string_view message_id,
                               const ::morvane::database::StepRecords& records, SubTableStart start);

// The fixed columns of one `messages` row.
struct MessageRow {
  std::string_view id;
  std::string_view chat_id;
  std::string_view role;
  const std::optional<std::string>& parent_id;
  std::int64_t timestamp;
  const std::optional<std::string>& status;
  const std::optional<std::string>& model;
  std::int64_t is_deleted;
  std::int64_t is_summary;
  // The stored `data` text.
  std::string_view data;
};

// Inserts the row, or replaces every column of the row with the same id, with `promoted` in its columns. Fails
// with the storage error's text.
Result<void> upsert_message_row(Connection& connection, const MessageRow& row, const PromotedFields& promoted);

// Puts the stored sub-table rows of `message_id` back into `data` as arrays. `light` reads `editHistory`,
// `textBoundaries` and `parts` without the calls' `textSnapshot` and `thoughtsSnapshot` (what draws the answer's
// steps); full mode reads `thoughts`, `logs` and the parts whole as well. A table with no readable rows, or one
// that cannot be read, leaves its key as it was; an unreadable row is skipped with a warning. Never fails.
void read_sub_tables(Connection& connection, std::string_view message_id, nlohmann::json& data, bool light);

// The data maps of several messages, for the readers that take them together: `maps[i]` belongs to the message
// named `ids[i]`. Both point into what the caller holds and must outlive the reads.
struct MessageMaps {
  std::vector<std::string_view> ids;
  std::vector<nlohmann::json*> maps;

  // Adds a message whose map is a JSON object (the readers leave any other value alone).
  void add(std::string_view id, nlohmann::json& data);
  // The ids as one JSON array text: a statement binds it and walks it with json_each, so reading a whole chat
  // costs one statement per table instead of one per message.
  std::string id_list() const;
};

// `read_sub_tables` for every message of `messages`, with the same outcome for each, in one statement per table.
// A table whose statement fails is read message by message instead.
void read_sub_tables(Connection& connection, const MessageMaps& messages, bool light);

// A message timestamp as Unix milliseconds: an integer within signed 64 bits as it is, any other number 0;
// a text holding a signed decimal integer that number, an RFC 3339 date-time its instant, any other text
// `now`; any other value `now`.
std::int64_t timestamp_millis(const nlohmann::json& value, std::int64_t now);

// A log text over 50,000 bytes cut to its first and last 5,000 bytes around "...[truncated N bytes]...",
// never inside a UTF-8 character; shorter texts come back whole.
std::string shorten_log_text(std::string_view text);

// Writes one whole message of `chat_id`: its file contents to `blobs`, its per-step diagnostics to
// `diagnostic_chunks`, its `messages` row (an upsert on the id) and its sub-table rows. `message` is the
// message's JSON object and is changed in place as the stored form needs: file objects lose the contents
// that were stored, diagnostics steps lose their chunks, request, headers and stored timing, long log texts
// are shortened. A light copy (`_dataLoaded` false) only updates the two flags of an existing row.
// Fails with "missing field `id`" and the like for a malformed message, with the storage error's text for a
// failed blob insert or flag update, and with "internal_put_message: ..." texts naming the ids otherwise.
Result<void> internal_put_message(Connection& connection, std::string_view chat_id, nlohmann::json& message);

} // namespace morvane::commands::database
