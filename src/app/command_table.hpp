#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.hpp"

namespace morvane::app {

// Synchronous commands run on the thread that delivered the call; asynchronous ones as tasks of the runtime.
enum class Mode { sync, async };

enum class ParamKind { app, window, state, channel, arg };

// One parameter of a command, in the order the dispatcher reads it. `key` is the argument key (for a state
// object or channel, the name used in failure texts); `type` is the value kind ("text", "unsigned 16-bit
// integer", a record's name, ...) or the state object's type.
struct ParamInfo {
  ParamKind kind = ParamKind::arg;
  std::string_view key;
  std::string type;
  bool optional = false;
};

// One row of the command table. `run` reads the parameters in order, runs the handler and answers the call; the
// dispatcher decides the thread.
struct CommandEntry {
  std::string_view name;
  Mode mode = Mode::async;
  std::vector<ParamInfo> params;
  std::function<void(const shell::Invocation&)> run;
};

// The commands the interface may call, fixed at build time.
std::span<const CommandEntry> command_table();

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
