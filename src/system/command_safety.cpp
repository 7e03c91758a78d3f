/*
 * Screens a command line against a table of regular expressions and shortens long tool output. The
 * filter lower-cases the command once, then searches it with each row in table order, and the
 * first hit becomes an error carrying that row's label. A command that no row matches yields an
 * empty success.
 */
#include "system/command_safety.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/command_confinement.hpp"

namespace morvane::commands::system {

// The patterns must be written in lower case, since they are searched in the lower-cased command:
// a capital letter here would never match.
const DangerousPattern DANGEROUS_COMMAND_PATTERNS[14] = {
    {R"(rm\s+-rf\s+/)", "rm -rf / (root deletion)"},
    {R"(rm\s+-rf\s+~)", "rm -rf ~ (home deletion)"},
    {R"(rm\s+-rf\s+\*)", "rm -rf * (wildcard deletion)"},
    {R"(chmod\s+777)", "chmod 777 (insecure permissions)"},
    {R"(\bdd\s+if=)", "dd (disk operations)"},
    {R"(mkfs)", "mkfs (filesystem formatting)"},
    {R"(>\s*/dev/sd)", "device write (> /dev/sdX)"},
    {R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)", "fork bomb"},
    {R"(curl\s+.*\|\s*(sh|bash|zsh))", "curl | sh (remote script execution)"},
    {R"(wget\s+.*\|\s*(sh|bash|zsh))", "wget | sh (remote script execution)"},
    {R"(shutdown)", "shutdown"},
    {R"(reboot)", "reboot"},
    {R"(halt\s)", "halt"},
    {R"(init\s+0)", "init 0 (shutdown)"},
};

Result<void> validate_command_safety(std::string_view command) {
  const std::string lowered = lower_unicode(command);
  RE2::Options options;
  options.set_log_errors(false);
  // Compiled anew each time: a command line is tested once per tool call.
  for (const auto& row : DANGEROUS_COMMAND_PATTERNS) {
    RE2 pattern(workspace_executor::with_unicode_space(row.pattern), options);
    if (!pattern.ok())
      continue;
    if (RE2::PartialMatch(lowered, pattern))
      return fail_text(fmt::format("Command blocked by safety filter: {}", row.label));
  }
  return {};
}

std::string truncate_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  // A limit of 5 on "abcdé" (6 bytes) keeps 4 bytes, because the fifth is only the first half of
  // the é. The notice is added on top of the limit.
  return fmt::format("{}...\n[output truncated at {} chars]", text.substr(0, utf8_floor(text, limit)), limit);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

} // namespace morvane::commands::system
