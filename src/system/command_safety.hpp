#pragma once

// The rules the system tools apply before they run a command line, and the cutting of long tool output. Every
// refusal is the error text the calling tool answers unchanged. Plain functions without state, for any thread.
//
// They guard against accidents, not attacks: the model that writes the command line has a shell. A dangerous
// command spelt another way, or a folder reached through a variable, passes.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "workspace/command_confinement.hpp"

namespace morvane::commands::system {

// One row of the refusal filter: a regular expression searched in the lower-cased command line, and its label.
struct DangerousPattern {
  std::string_view pattern;
  std::string_view label;
};

// The fourteen rows, tested in this order; the first that matches names the refusal.
extern const DangerousPattern DANGEROUS_COMMAND_PATTERNS[14];

// "Command blocked by safety filter: {label}" for the first row that matches the command line lower-cased with full
// Unicode case mapping. A row whose pattern does not compile is skipped.
Result<void> validate_command_safety(std::string_view command);

// The confinement of a command to a folder of this machine, which the local executor applies.
using workspace_executor::check_path_containment;
using workspace_executor::resolve_path;
using workspace_executor::validate_command_paths;

// `text` lower-cased with full Unicode case mapping (a letter may become longer).
std::string lower_unicode(std::string_view text);

// `text` when it has at most `limit` bytes; else its longest start of at most `limit` bytes that ends on a
// character boundary, followed by "...\n[output truncated at {limit} chars]".
std::string truncate_output(std::string_view text, std::size_t limit);

} // namespace morvane::commands::system
