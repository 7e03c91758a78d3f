#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::workspace_executor {

// The shell that runs a command line as the user's terminal would: the user's login shell from the password
// database when it is bash or zsh, else bash (command lines rely on brace expansion, which a plain POSIX sh lacks).
// A path when taken from the password database, else the name "bash", looked up on the search path.
std::string login_shell();

// The argument vector that runs `command` through `login_shell()` as a login shell, so the user's profile (its
// search path and variables) applies: {shell, "-l", "-c", command}.
std::vector<std::string> login_shell_argv(std::string_view command);

} // namespace morvane::workspace_executor
