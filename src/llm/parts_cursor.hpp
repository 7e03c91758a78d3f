#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace morvane::commands::agent::context_window {

// How far the stored parts of a run's answer have come: the newest turn handed out and what the parts after it are
// numbered and snapshotted from. `SlidingWindow::extract_parts_since` moves it on, so each call hands out only the
// turns added since the one before; a cursor that starts at a turn mark hands out what
// `extract_parts_for_persistence` would for that mark.
struct PartsCursor {
  std::uint64_t after_turn = 0;
  // The answer's assistant turns so far, the text they brought and their reasoning (each call's part carries the
  // text and the thoughts before it).
  std::uint64_t assistant_turns = 0;
  // The newest assistant turn whose text end is marked by a text boundary (each call's, or a user's message after
  // the turn's text).
  std::uint64_t bounded_turns = 0;
  std::string text;
  nlohmann::json thoughts = nlohmann::json::array();
  // Call id -> function name, for the response parts.
  std::unordered_map<std::string, std::string> names;
  // How many parts and thoughts were handed out: the order index of the next one.
  std::uint64_t part_count = 0;
  std::uint64_t thought_count = 0;
};

} // namespace morvane::commands::agent::context_window
