/*
 * Builds what tool bodies share when a call ends: failure texts as Error values, success records
 * with their rendered text, and small conversions of optional input. The error builders wrap a
 * cause in a fixed sentence. success_marker and acknowledged turn an outcome without a value into
 * a record, and the render functions choose their text by that record's success flag. Every
 * function works from its arguments alone and keeps no state between calls.
 */
#include "tools/tool_results.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace morvane::commands::tool_executor {

Error blocking_task_failed(std::string_view error) {
  return Error(fmt::format("Blocking task failed: {}", error));
}

Error confirmation_lock_error(std::string_view error) {
  return Error(fmt::format("Confirmation state lock error: {}", error));
}

Error confirmation_cancelled() {
  return Error("Confirmation request cancelled (channel closed)");
}

Error save_server_config_failed(std::string_view error) {
  return Error(fmt::format("Failed to save updated server config: {}", error));
}

Error sub_agent_message_query_failed(std::string_view error) {
  return Error(fmt::format("Failed to query sub-agent message: {}", error));
}

Error download_failed(std::string_view url, std::string_view error) {
  return Error(fmt::format("Failed to download from URL '{}': {}", url, error));
}

Error skill_registry_missing() {
  return Error("SkillRegistry state not initialized");
}

std::string render_done(const Done& done) {
  return done.success ? "✓ Done" : "✗ Failed";
}

std::string render_acknowledgement(const Acknowledgement& acknowledgement) {
  if (acknowledgement.success)
    return acknowledgement.message;
  return fmt::format("✗ {}", acknowledgement.message);
}

Result<Done> success_marker(Result<void> outcome) {
  // A failed outcome leaves the function here, so the marker is built only after a success.
  MORVANE_TRY(std::move(outcome));
  return Done{};
}

Result<Acknowledgement> acknowledged(Result<void> outcome, std::string message) {
  MORVANE_TRY(std::move(outcome));
  return Acknowledgement{std::move(message)};
}

std::string default_server_id(const std::optional<std::string>& given, std::string_view display_name) {
  // A given id is returned as it is, even when empty; the filtering below applies only to an id
  // derived from the display name.
  if (given)
    return *given;
  std::string lower;
  // The root locale keeps the id independent of the machine's language: Turkish rules would turn
  // "I" into a dotless "ı". Ill-formed bytes become U+FFFD, which the filter below drops.
  icu::UnicodeString::fromUTF8(icu::StringPiece(display_name.data(), static_cast<std::int32_t>(display_name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  std::string id;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(lower.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // Moves at past one code point, so start to at spans its bytes and a multi-byte letter is
    // copied whole: for "é2" the first pass copies two bytes, the second one.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(lower.data()), at, length, c);
    if (c == U'-' || c == U' ')
      id += '-';
    else if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0))
      id.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return id;
}

std::string text_or_unknown(const std::optional<std::string>& text) {
  return text ? *text : "unknown";
}

std::optional<std::string> comment_suffix(const std::optional<std::string>& comment) {
  if (!comment)
    return std::nullopt;
  return ": " + *comment;
}

std::optional<std::string> comment_note(const std::optional<std::string>& comment) {
  if (!comment)
    return std::nullopt;
  return " \xE2\x80\x94 User comment: " + *comment;
}

std::optional<std::string> download_size_text(std::optional<std::uint64_t> bytes) {
  if (!bytes)
    return std::nullopt;
  // A present count of 0 gives "0.0 MB", not none; 5,242,880 gives "5.0 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(*bytes) / 1048576.0);
}

std::string size_or_unknown(const std::optional<std::string>& size) {
  return size ? *size : "unknown size";
}

std::optional<std::vector<std::string>> server_ids_from_single_id(std::optional<std::vector<std::string>> ids,
                                                                  const nlohmann::json& args) {
  // A list that is present wins even when empty, and the arguments are then not read.
  if (ids)
    return ids;
  if (!args.is_object())
    return std::nullopt;
  auto id = args.find("server_id");
  if (id == args.end() || !id->is_string())
    return std::nullopt;
  return std::vector<std::string>{id->get<std::string>()};
}

std::size_t count_successful_results(const std::vector<nlohmann::json>& results) {
  std::size_t count = 0;
  for (const nlohmann::json& item : results) {
    if (!item.is_object())
      continue;
    auto success = item.find("success");
    // The type is checked first because get<bool>() throws on a non-boolean value. The items
    // {"success": true}, {"success": 1} and "ok" count as 1.
    if (success != item.end() && success->is_boolean() && success->get<bool>())
      ++count;
  }
  return count;
}

} // namespace morvane::commands::tool_executor
