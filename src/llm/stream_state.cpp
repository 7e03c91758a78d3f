#include "llm/stream_state.hpp"

namespace morvane::commands::agent {

void RawChunkList::push(nlohmann::json chunk) {
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
}

std::vector<nlohmann::json> RawChunkList::snapshot() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

std::size_t RawChunkList::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

} // namespace morvane::commands::agent
