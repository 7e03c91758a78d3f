#pragma once

// The steps of an answer still being written: what a run stores after each tool call so that a program killed later
// loses at most the step in flight. A step is appended: its cost is that of what it adds, whatever the answer holds
// already.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/message_form.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::answer_steps {

struct Step {
  std::string_view message_id;
  // The answer's text so far when it changed since the step before; none leaves the stored text as it is.
  std::optional<std::string_view> text;
  // What the step adds, as the window extracts it: {"parts", "thoughts", "textBoundaries"}, each when not empty.
  const nlohmann::json* added = nullptr;
  // The order indexes the added parts and thoughts start at.
  commands::database::SubTableStart start;
  // The run's first step: the parts, thoughts and text boundaries an earlier run of the same message left go first.
  bool first = false;
  // A step of a running answer is stored only while the message is still being written; the finished answer's
  // last step is stored whatever the status (its text only while the message is processing).
  bool only_while_processing = true;
};

// Stores `step` in one transaction. False, with nothing written, when the step is only for a message still being
// written and the message's status column is not "processing" (it was finished, aborted or removed meanwhile).
Result<bool> append_step(Connection& connection, const Step& step);

} // namespace morvane::database::answer_steps
