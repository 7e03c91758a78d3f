#pragma once

#include <span>
#include <string_view>

#include "rows/command_entry.hpp"
#include "shell/invocation.hpp"

namespace morvane::app {

using rows::CommandEntry;
using rows::ParamInfo;
using rows::ParamKind;

// The commands the interface may call, fixed at build time: the rows every folder adds (setup.cpp lists them).
std::span<const CommandEntry> command_table();

// The events the core sends the interface's windows, with their payloads' TypeScript types (event_table.cpp).
std::span<const rows::EventEntry> event_table();

// The row named exactly `name` (same bytes, letter case included), or null.
const CommandEntry* find_command(std::string_view name);

// The command hook installed in the window shell. False for a name outside the table (the shell answers
// "Command {} not found"); otherwise the call is answered: a synchronous command before this returns, an
// asynchronous one from a task of the runtime. A fatal error inside a command still answers the call, with the
// error's description.
bool invoke_handler(shell::Invocation call);

// Runs one row for one call as the dispatcher does, on the calling thread.
void run_entry(const CommandEntry& entry, const shell::Invocation& call);

} // namespace morvane::app
