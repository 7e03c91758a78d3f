#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>

namespace morvane {

// The calling thread's own `Engine`, seeded from the system's entropy source at its first use: for jitter, sampling
// and ids that need to be unlikely to collide, never for secrets. It is kept on the heap, not in the thread's own
// storage, which every thread's start clears whether or not it ever draws a number: an engine is several kilobytes,
// and the program starts many threads that never do.
template <typename Engine> Engine& thread_engine() {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) {
    std::random_device device;
    std::array<std::uint32_t, 8> seed{};
    for (auto& word : seed)
      word = device();
    std::seed_seq sequence(seed.begin(), seed.end());
    engine = std::make_unique<Engine>(sequence);
  }
  return *engine;
}

// A random 32-bit number from the thread's own engine.
std::uint32_t random_u32();

} // namespace morvane
