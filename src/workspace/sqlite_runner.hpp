#pragma once

#include <string>

namespace morvane::workspace_executor {

// The program that runs the SQL tool's text on this machine (sqlite_runner_main.cpp): morvane-sql beside the running
// program, where an installed program carries it, else the build's own.
std::string sql_runner_path();

} // namespace morvane::workspace_executor
