#pragma once

// Per-step request diagnostics of an answer, one `diagnostic_chunks` row per (chat, message, step): the raw
// stream chunks, the request body, the response headers and the timing record. The message keeps a light
// `diagnostics` array in its data map; the heavy parts are read one step at a time when the interface asks.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/message_form.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::database {

using ::morvane::database::Connection;

// Moves the heavy parts of each step object of `data["diagnostics"]` into `diagnostic_chunks`, and fills the
// step's `timing` with the request's model and the first chunk's usage and model where it has none. A write
// stores only what the step carries: request, headers, chunks and timing that a step object does not carry
// keep what an earlier save stored. Afterwards each step object holds null for its request, headers and
// stored timing and an empty chunk array. Failed statements are skipped, so this never fails.
void write_diagnostics(Connection& connection, std::string_view chat_id, std::string_view message_id,
                       nlohmann::json& data);

// Puts stored timings back into the step objects of `message["diagnostics"]` whose `timing` is absent or
// null, matching steps by their integer part. Makes no query when there is no diagnostics array; never fails.
void read_diagnostic_timings(Connection& connection, std::string_view chat_id, std::string_view message_id,
                             nlohmann::json& message);

// `read_diagnostic_timings` for every message of `messages` (of the chat `chat_id`) that has a diagnostics array,
// with the same outcome for each, in one statement; message by message when that statement fails.
void read_diagnostic_timings(Connection& connection, std::string_view chat_id, const MessageMaps& messages);

// Command `get_diagnostic_chunks`: the raw chunks of one step as a JSON array (an empty array when the stored
// text is not one), or null when the step has no row.
Result<nlohmann::json> get_diagnostic_chunks(Connection& connection, std::string_view chat_id,
                                             std::string_view message_id, double step);
Result<nlohmann::json> get_diagnostic_chunks(std::string_view chat_id, std::string_view message_id, double step,
                                             const CancellationToken& token = never_cancelled());

// Command `get_diagnostic_payload`: {"requestPayload": .., "responseHeaders": ..} of one step (null for a part
// that is missing or does not parse), or null when the step has no row.
Result<nlohmann::json> get_diagnostic_payload(Connection& connection, std::string_view chat_id,
                                              std::string_view message_id, double step);
Result<nlohmann::json> get_diagnostic_payload(std::string_view chat_id, std::string_view message_id, double step,
                                              const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::database
