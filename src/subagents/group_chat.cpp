// Posting to and reading a group chat.

#include <fmt/format.h>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "subagents/events.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"
#include "json/write.hpp"

namespace morvane::commands::sub_agent {

using json = nlohmann::json;

// Checks the texts before taking a connection, so a refused post touches no storage. The stored
// message and the emitted one are the same object, id included.
Result<GroupPost> post_group_message(const shell::AppHandle& app, const std::string& group_id,
                                     const std::string& sender_chat_id, const std::string& message) {
  if (detail::is_blank(group_id))
    return fail_text("group_id must not be empty");
  if (detail::is_blank(sender_chat_id))
    return fail_text("sender_chat_id must not be empty");
  if (detail::is_blank(message))
    return fail_text("message must not be empty");
  // The limit is in characters, not bytes: 5,000 two-byte letters are 10,000 bytes and still pass,
  // while 5,001 characters are refused.
  if (utf8_count(message) > 5'000)
    return fail_text("message must not exceed 5,000 characters");
  auto pooled = MORVANE_TRY(detail::connection());
  const std::int64_t now = time::unix_millis();
  // One clock reading serves both the id and the timestamp. The final `false` sets this post apart
  // from the spawn's "System" message, which passes `true`.
  GroupChatMessage post{
      detail::new_id("gmsg", now), group_id, sender_chat_id, chat_title(*pooled, sender_chat_id), message, now, false};
  if (auto stored = insert_group_message(*pooled, post); !stored)
    return fail("Failed to post group message: {}", stored.error().message);
  // Sent after the insert has succeeded, so a failed post is never announced.
  app.emit(subagents::kGroupChatMessageEvent, json(morvane::json::to_json(post)));
  return GroupPost{.message_id = post.id, .message = "Message posted to group chat."};
}

Result<std::vector<GroupChatMessage>> get_group_chat_messages(const shell::AppHandle&, const std::string& group_id) {
  auto pooled = MORVANE_TRY(detail::connection());
  return group_messages(*pooled, group_id);
}

// An empty optional is a successful answer; a failed lookup travels in the `Result` around it.
Result<std::optional<GroupChat>> get_group_chat_for_chat(const shell::AppHandle&, const std::string& chat_id) {
  auto pooled = MORVANE_TRY(detail::connection());
  return group_of_chat(*pooled, chat_id);
}

} // namespace morvane::commands::sub_agent
