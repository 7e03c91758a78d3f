/*
 * Guards one request's chunk record with a mutex, merging each chunk on arrival whether or not it
 * is also kept.
 */
#include "llm/stream_state.hpp"

namespace morvane::commands::agent {

void RawChunkList::push(nlohmann::json chunk) {
  std::lock_guard lock(mutex_);
  // Merged before the move below, which empties `chunk`.
  merger_.add(chunk);
  ++pushed_;
  if (keep_every_chunk_ || chunks_.size() < kFirstKept)
    chunks_.push_back(std::move(chunk));
}

void RawChunkList::push_read(const stream_parser::ChatChunk& chunk) {
  std::lock_guard lock(mutex_);
  merger_.add_read(chunk);
  ++pushed_;
}

bool RawChunkList::keeps_next() const {
  std::lock_guard lock(mutex_);
  // The lock is released on return, so the answer holds only until another thread pushes.
  return keep_every_chunk_ || chunks_.size() < kFirstKept;
}

std::vector<nlohmann::json> RawChunkList::snapshot() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

std::size_t RawChunkList::size() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

sse_utils::MergedChunks RawChunkList::merged() const {
  std::lock_guard lock(mutex_);
  return merger_.result();
}

} // namespace morvane::commands::agent
