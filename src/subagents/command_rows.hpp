#pragma once

#include <vector>

#include "rows/command_entry.hpp"

namespace morvane::subagents {

// Adds this folder's rows to the command table (src/app/setup.cpp lists the folders).
void add_commands(std::vector<rows::CommandEntry>& table);

} // namespace morvane::subagents
