/*
 * Helpers for the sub-agent operations; ids join a caller's prefix and time with a random number,
 * so two made at the same moment still differ unless the draws collide.
 */
#include "subagents/support.hpp"

#include <fmt/format.h>

#include "core/random_id.hpp"
#include "core/text.hpp"

namespace morvane::commands::sub_agent::detail {

std::string new_id(std::string_view prefix, std::int64_t now) {
  return fmt::format("{}_{}_{}", prefix, now, random_u32());
}

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

std::mutex& worktree_git_mutex() {
  // Built on first use, thread-safely; every caller locks this one object.
  static std::mutex mutex;
  return mutex;
}

Result<::morvane::database::PooledConnection> connection() {
  return ::morvane::database::get_connection();
}

} // namespace morvane::commands::sub_agent::detail
