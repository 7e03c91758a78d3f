#include "core/random_id.hpp"

#include <array>
#include <random>

namespace morvane {

std::uint32_t random_u32() {
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::array<std::uint32_t, 8> seed{};
    for (auto& word : seed)
      word = device();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937(sequence);
  }();
  return std::uniform_int_distribution<std::uint32_t>{}(generator);
}

} // namespace morvane
