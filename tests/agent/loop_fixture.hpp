#pragma once

// What the agent-run tests share: one database for the test process (a temporary data folder), a headless
// application whose main window records the run's events, the run's services pointed at them, and a scripted tool
// executor.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/run_context.hpp"
#include "agent/sliding_run_window.hpp"
#include "llm/event_recorder.hpp"
#include "support/temp_folder.hpp"

namespace morvane::agent_test {

namespace orchestrator = commands::agent::orchestrator;

// The process's data folder (XDG_DATA_HOME points into it) with its database initialised.
const std::filesystem::path& data_home();

// A chat row (and nothing else) so that rows referring to it can be written.
void insert_chat(const std::string& chat_id, bool task_nag = false);
// A message row of the chat through the message tree.
void insert_message(const std::string& chat_id, const std::string& id, const std::string& role,
                    const std::optional<std::string>& parent, std::int64_t timestamp, const nlohmann::json& data);
// The stored JSON `data` of a message (promoted values not merged back).
nlohmann::json stored_data(const std::string& message_id);
std::string unique_id(const std::string& prefix);

// Runs tools from a script: each call is recorded, and answered by `answer` (an error when it returns none). Names
// are looked up in the process's table, so a call carries the traits of the row set-up registers for it.
class ScriptedExecutor final : public commands::tool_executor::AgentToolExecutor {
public:
  struct Call {
    std::string name;
    nlohmann::json args;
    std::string chat_id;
  };
  std::function<Result<commands::tool_executor::ToolAnswer>(const std::string& name, const nlohmann::json& args)>
      answer;

  commands::tool_executor::FoundTool find_tool(std::string_view name) const override {
    return commands::tool_executor::tool_table().lookup(name);
  }
  Result<commands::tool_executor::ToolAnswer>
  execute_tool_for_agent(const commands::tool_executor::AgentToolContext& context,
                         const commands::tool_executor::FoundTool&, const commands::tool_executor::ToolCall& call,
                         const CancellationToken&) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({call.name, call.args, context.chat_id});
    }
    return answer ? answer(call.name, call.args) : fail_text("Unknown tool: " + call.name);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Waits without sleeping the run: every wait is recorded and returns at once; the jitter is fixed.
class RecordingClock final : public orchestrator::RetryClock {
public:
  void sleep(std::chrono::milliseconds duration, const CancellationToken&) override {
    std::lock_guard lock(mutex_);
    waits.push_back(duration);
  }
  std::uint64_t jitter_ms(std::uint64_t max_inclusive) override {
    return std::min<std::uint64_t>(jitter, max_inclusive);
  }
  std::uint64_t jitter = 0;
  std::vector<std::chrono::milliseconds> waits;

private:
  std::mutex mutex_;
};

// The services of a run whose events reach `recorder`'s main window and whose settings live in `settings_folder`.
orchestrator::RunServices test_services(const llm_test::EventRecorder& recorder,
                                        const std::filesystem::path& settings_folder,
                                        std::shared_ptr<commands::tool_executor::AgentToolExecutor> tools);

} // namespace morvane::agent_test
