#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "shell/app_handle.hpp"
#include "shell/event_text.hpp"
#include "json/record.hpp"

namespace morvane::commands::tool_executor {

// "cmd-output": a piece of a running tool's output (a command's, a download's progress), shown under its call.
struct CommandOutput {
  static constexpr std::string_view event_name = "cmd-output";
  std::string call_id;
  std::string text;

  static constexpr std::string_view json_name = "CommandOutput";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("call_id", &CommandOutput::call_id), field("text", &CommandOutput::text)};
  }
};

// Sends the windows a piece of the output of the running call `call_id`.
inline void emit_command_output(const shell::AppHandle& app, std::string call_id, std::string text) {
  app.emit(CommandOutput{std::move(call_id), std::move(text)});
}

} // namespace morvane::commands::tool_executor
