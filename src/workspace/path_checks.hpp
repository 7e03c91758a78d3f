#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// The confinement of an SSH workspace to its folder, judged on the text of paths alone: nothing is asked of the
// server and no link is followed. The model has a shell on the server anyway, so these checks catch mistakes
// (a wrong absolute path, a "../" too many), not a determined attempt to leave the folder.

namespace morvane::commands::remote_router {

// The path (relative ones taken from `root`) with "." and ".." resolved, when it lies inside `root` compared
// component by component; else "Path '{path}' is outside the workspace root '{root}'".
Result<std::string> is_path_inside(std::string_view root, std::string_view path);

// Checks the path arguments of well-known file commands (cat, rm, find, ...) in each "|"-separated piece of a
// shell command line against `root`. Fails with "Command '{}' argument '{}' is outside workspace: {}".
Result<void> validate_command_paths(std::string_view root, std::string_view command);

// `text` without the Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_unicode(std::string_view text);

} // namespace morvane::commands::remote_router
