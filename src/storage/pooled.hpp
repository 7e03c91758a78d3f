#pragma once

// For the command entry points of this folder only: runs one command on a connection from the process pool.

#include <type_traits>
#include <utility>

#include "storage/database.hpp"

namespace morvane::database::detail {

// Takes a pooled connection, runs `work` on it and gives the connection back when `work` returns. A failure to
// get a connection answers the pool's error text and `work` does not run.
template <class Work> auto with_pooled_connection(Work&& work) -> std::invoke_result_t<Work, Connection&> {
  auto connection = MORVANE_TRY(get_connection());
  return std::forward<Work>(work)(*connection);
}

} // namespace morvane::database::detail
