#pragma once

// What every arm ends with: a failed step as the call's failure text, the rows of bodies that act through the
// workspace executor, and the small conversions several arms share. For the folders' tools.cpp only (it brings in the
// JSON engine).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/acknowledgement.hpp"
#include "tools/tool_table.hpp"
#include "tools/tool_value.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace morvane::commands::tool_executor {

// A body's result converted, or its failure unchanged.
template <class T> Result<nlohmann::json> to_result(Result<T> outcome) {
  if constexpr (std::is_void_v<T>) {
    MORVANE_TRY(std::move(outcome));
    return nlohmann::json(nullptr);
  } else {
    return to_result(MORVANE_TRY(std::move(outcome)));
  }
}

// --- failure adapters: {} is the underlying error's own text -------------------------------------------------------

// "Blocking task failed: {}"
Error blocking_task_failed(std::string_view error);
// "Confirmation state lock error: {}"
Error confirmation_lock_error(std::string_view error);
// "Confirmation request cancelled (channel closed)"
Error confirmation_cancelled();
// "Failed to save updated server config: {}"
Error save_server_config_failed(std::string_view error);
// "Failed to query sub-agent message: {}"
Error sub_agent_message_query_failed(std::string_view error);
// "Failed to download from URL '{}': {}"
Error download_failed(std::string_view url, std::string_view error);
// "SkillRegistry state not initialized"
Error skill_registry_missing();

// Runs a synchronous body; a body that throws (anything but the call's cancellation, which passes on) fails the
// call with "Blocking task failed: {what}" instead of ending the run.
template <class Body> auto run_blocking(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    return tl::unexpected(blocking_task_failed(error.what()));
  }
}

// --- rows on the workspace executor ---------------------------------------------------------------------------------

namespace detail {

// The argument record and the answer of a body `Answer (WorkspaceExecutor&, Args, const CancellationToken&)`.
template <class Body> struct ExecutorBody;
template <class Out, class Args>
struct ExecutorBody<Result<Out> (*)(workspace_executor::WorkspaceExecutor&, Args, const CancellationToken&)> {
  using Record = std::remove_cvref_t<Args>;
  using Answer = Out;
};

} // namespace detail

// The arm of a body that acts through the call's workspace executor: the executor chosen (a failed choice fails the
// call and runs nothing), then the body, run as `run_blocking` runs it.
template <auto Body>
auto on_executor(const ToolContext& context, typename detail::ExecutorBody<decltype(Body)>::Record args,
                 const CancellationToken& token) -> Result<typename detail::ExecutorBody<decltype(Body)>::Answer> {
  auto executor = MORVANE_TRY(context.executor(token));
  return run_blocking([&] { return Body(*executor, std::move(args), token); });
}

// The row of such a body: its argument record and its answer are the body's own.
template <auto Body> auto executor_tool(std::string_view name, ToolTraits traits = {}) {
  using Shape = detail::ExecutorBody<decltype(Body)>;
  return tool<typename Shape::Record, typename Shape::Answer, &on_executor<Body>>(name, traits);
}

// --- value conversions ----------------------------------------------------------------------------------------------

// The given server id; else the display name in lower case (full Unicode case mapping), each blank (U+0020) made
// "-", and then only letters, digits and "-" kept: "My  Server" → "my--server", "db_tools.new" → "dbtoolsnew".
std::string default_server_id(const std::optional<std::string>& given, std::string_view display_name);

// The text, or "unknown".
std::string text_or_unknown(const std::optional<std::string>& text);
// ": {comment}", or none.
std::optional<std::string> comment_suffix(const std::optional<std::string>& comment);
// " — User comment: {comment}", or none.
std::optional<std::string> comment_note(const std::optional<std::string>& comment);
// The byte count in MiB with one decimal, then " MB" (1,572,864 → "1.5 MB"); none for none.
std::optional<std::string> download_size_text(std::optional<std::uint64_t> bytes);
// The text, or "unknown size".
std::string size_or_unknown(const std::optional<std::string>& size);
// The list; else a list of the one text "server_id" of the arguments; else none (a "server_id" that is no text
// gives none).
std::optional<std::vector<std::string>> server_ids_from_single_id(std::optional<std::vector<std::string>> ids,
                                                                  const nlohmann::json& args);

// How many items are objects whose "success" is the boolean true (not "true", not 1).
std::size_t count_successful_results(const std::vector<nlohmann::json>& results);

} // namespace morvane::commands::tool_executor
