#pragma once

// How a folder of this machine holds the commands that tools run for the model to itself (the SSH side is
// path_checks.hpp). Plain functions without state, for any thread. They guard against accidents, not attacks: the
// model that writes the command line has a shell.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvane::workspace_executor {

// `pattern` with every `\s` made to match any Unicode white space, as the command rules mean it; RE2's `\s` knows
// only the ASCII kinds.
std::string with_unicode_space(std::string_view pattern);

// Refuses a `cd` to an absolute folder outside `root` where the `cd` starts the text or follows "&&", ";" or "|":
// "Security: Command contains 'cd {target}' which is outside the workspace boundary '{canonical root}'. Command
// blocked." Relative targets are not examined.
Result<void> validate_command_paths(std::string_view command, std::string_view root);

// "Security: Target directory '{}' is outside the workspace boundary '{}'. Command blocked." (canonical target,
// canonical root) unless `target` lies inside `root` component by component. A path that cannot be made canonical
// (it does not exist) is compared as written.
Result<void> check_path_containment(std::string_view root, std::string_view target);

// An absolute `path` unchanged; any other (the empty one too) appended to `workspace` as one more component.
std::string resolve_path(std::string_view workspace, std::string_view path);

} // namespace morvane::workspace_executor
