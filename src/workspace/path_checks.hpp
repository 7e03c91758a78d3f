#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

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

} // namespace morvane::commands::remote_router
