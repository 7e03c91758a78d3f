#pragma once

// What the operations of this folder share: ids, text checks and the pooled connection.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace morvane::commands::sub_agent::detail {

// "{prefix}_{now}_{random 32-bit number}", the number from a per-thread generator seeded from the system's entropy.
std::string new_id(std::string_view prefix, std::int64_t now);

// Unicode scalar values of a UTF-8 text.

// True when nothing but Unicode white space is left after trimming.
bool is_blank(std::string_view text);

// Held around this process's `git worktree` additions and removals: git takes locks of its own in the repository
// (its worktree list, the branch refs), and two spawns racing on them would leave a branch or a folder behind.
std::mutex& worktree_git_mutex();

// A pooled connection; its failure is the pool's own text.
Result<::morvane::database::PooledConnection> connection();

} // namespace morvane::commands::sub_agent::detail
