/*
 * Draws over the full 32-bit range without locking, each thread having its own engine.
 */
#include "core/random_id.hpp"

namespace morvane {

std::uint32_t random_u32() {
  return std::uniform_int_distribution<std::uint32_t>{}(thread_engine<std::mt19937>());
}

} // namespace morvane
