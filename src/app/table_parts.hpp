#pragma once

#include <vector>

#include "app/command_table.hpp"

// The rows of the command table, grouped by the subsystem that implements them; one source file per group keeps
// each compile small.
namespace morvane::app::table {

void add_storage_and_tree(std::vector<CommandEntry>& rows);
void add_settings_providers_agent(std::vector<CommandEntry>& rows);
void add_workspace_and_files(std::vector<CommandEntry>& rows);
void add_system_and_git(std::vector<CommandEntry>& rows);
void add_tasks_to_remote(std::vector<CommandEntry>& rows);

} // namespace morvane::app::table
