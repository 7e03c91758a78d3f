#pragma once

#include <optional>
#include <string>
#include <string_view>

// The texts of remote commands: every operand placed in a command goes through `shell_quote`, and every command
// through `inject_sudo_noninteractive`, so sudo fails instead of waiting for a password nobody can type.

namespace morvane::workspace_executor::remote {

// One POSIX shell word: the text in single quotes, each inner single quote written as '\''. NUL characters are
// dropped (a shell word cannot hold one); callers that must not lose them refuse such texts first.
std::string shell_quote(std::string_view text);

// Adds "-n" to every sudo that starts the text or follows "||", "&&", ";", "|" or "$(" (with any white space
// between), unless its first option already is -n... or --non-interactive.
std::string inject_sudo_noninteractive(std::string_view command);

// The bytes `od -An -v -tx1` wrote as hexadecimal text (od is POSIX and its output holds no NUL, so a file's bytes
// travel inside a listing whose records end with NUL).
std::string from_od_hex(std::string_view text);

// The record at the front of `output` up to its NUL, taken off `output` with the NUL; nothing when no NUL is left.
std::optional<std::string_view> take_nul_record(std::string_view& output);

} // namespace morvane::workspace_executor::remote
