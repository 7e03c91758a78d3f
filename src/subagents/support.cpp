#include "subagents/support.hpp"

#include <array>
#include <random>

#include <fmt/format.h>

#include "workspace/path_checks.hpp"

namespace morvane::commands::sub_agent::detail {

std::string new_id(std::string_view prefix, std::int64_t now) {
  // Ids must not collide; they need not be secret.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::array<std::uint32_t, 8> seed{};
    for (auto& word : seed)
      word = device();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937(sequence);
  }();
  return fmt::format("{}_{}_{}", prefix, now, std::uniform_int_distribution<std::uint32_t>{}(generator));
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text)
    count += (byte & 0xC0) != 0x80;
  return count;
}

bool is_blank(std::string_view text) {
  return remote_router::trim_unicode(text).empty();
}

std::mutex& worktree_git_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<::morvane::database::PooledConnection> connection() {
  return ::morvane::database::get_connection();
}

} // namespace morvane::commands::sub_agent::detail
