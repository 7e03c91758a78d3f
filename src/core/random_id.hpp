#pragma once

#include <cstdint>

namespace morvane {

// A random 32-bit number from a generator per thread seeded from the system's entropy source: for ids that need to
// be unlikely to collide, never for secrets.
std::uint32_t random_u32();

} // namespace morvane
