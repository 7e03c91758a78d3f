#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.hpp"

namespace morvane::rows {

enum class ParamKind { app, window, state, channel, arg };

struct TypeScriptTypes;

// One parameter of a command, in the order the dispatcher reads it. `key` is the argument key (for a state
// object or channel, the name used in failure texts); `type` is the value kind ("text", "unsigned 16-bit
// integer", a record's name, ...) or the state object's type.
struct ParamInfo {
  ParamKind kind = ParamKind::arg;
  std::string_view key;
  std::string type;
  bool optional = false;
  // The value's TypeScript type (an argument's or a channel's), declaring the records it names in the given set.
  std::string (*typescript)(TypeScriptTypes&) = nullptr;
};

// One row of the command table. `run` reads the parameters in order, runs the handler and answers the call, on the
// task that delivered the call: the shell gives every call a task of its own on the runtime's elastic pool, where a
// command may block.
struct CommandEntry {
  std::string_view name;
  std::vector<ParamInfo> params;
  std::function<void(const shell::Invocation&)> run;
  // The TypeScript type of the value a successful call answers with ("null" for a handler without a value),
  // declaring the records it names in the given set.
  std::string (*answer_typescript)(TypeScriptTypes&) = nullptr;
};

// One event the core sends the interface's windows: its name and its payload's TypeScript type, declaring the
// records it names in the given set.
struct EventEntry {
  std::string_view name;
  std::string (*typescript)(TypeScriptTypes&) = nullptr;
};

} // namespace morvane::rows
