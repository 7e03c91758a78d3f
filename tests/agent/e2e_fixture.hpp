#pragma once

// Whole agent runs through the `morvane --headless` program against the provider stand-in: a chat stored with
// send_message, a key set with set_provider_api_key, run_agent_workflow, and the run followed through its
// "agent-event" lines to its end.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/provider_standin.hpp"
#include "support/temp_folder.hpp"

namespace morvane::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Endpoint;
using testing::ProviderStandIn;
using testing::ScriptedAnswer;

inline constexpr auto kRunLimit = std::chrono::seconds(90);

// One wire dialect as a run reaches it: the catalog provider, the model as the interface sends it (the id of the
// provider's model list, with the provider's prefix), the stand-in's path, and the model as the request names it.
struct Dialect {
  std::string name;
  std::string provider;
  std::string model;
  Endpoint endpoint;
  std::string wire_model;
};

const Dialect& chat_completions(); // fireworks, a keyed OpenAI-compatible provider with a custom header
const Dialect& responses();        // openai-responses
const Dialect& interactions();     // gemini
std::vector<Dialect> all_dialects();

struct Exchange {
  std::string user_id;
  std::string ai_id;
};

class AgentRunTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Restarts the program on the same folders (a later run reads what an earlier one stored).
  void restart();

  // put_chat of an empty chat.
  void create_chat(const std::string& chat_id);
  // set_provider_api_key with "sk-standin-<provider>".
  void set_key(const Dialect& dialect);
  static std::string key_of(const Dialect& dialect) { return "sk-standin-" + dialect.provider; }
  Exchange send(const std::string& chat_id, const std::string& text, const Dialect& dialect);
  // Expects the run's status messages to begin with each of `wanted`, in that order (others may come between).
  void expect_statuses_in_order(const std::string& ai_id, const std::vector<std::string>& wanted) const;
  // put_message of a finished answer as the interface saves it before the next message: the chat, whose current
  // leaf it becomes, and the answer with its text and any further members (`extra`, an object).
  void save_answer(const std::string& chat_id, const Exchange& exchange, const Dialect& dialect,
                   const std::string& text, const json& extra = json::object());
  // The run's parameters as the interface sends them.
  json run_params(const Dialect& dialect, const std::string& chat_id, const Exchange& exchange,
                  const std::string& text) const;
  // The answer of run_agent_workflow: {"ok": null} once spawned, or {"err": ...}.
  json start_run(const json& params);
  // Waits for the run's last event ("complete", "error" or "aborted"); null when none came in time.
  json wait_for_end(const std::string& ai_id, std::chrono::milliseconds limit = kRunLimit);

  // The run's agent events in a readable outline: "status: <text>", "text: <piece>", "diagnostics: pre_request",
  // the type for the rest. The statuses and snapshots that a timer sends ("(streaming, Ns)", streamingUpdate) are
  // left out: when they come depends on the machine's speed.
  std::vector<std::string> outline(const std::string& ai_id) const;
  std::vector<json> events_of_type(const std::string& ai_id, const std::string& type) const;

  // One value from the program's database through the sqlite3 shell.
  std::string query(const std::string& sql) const;

  ProviderStandIn standin;
  test_support::TempFolder root{"morvane-e2e"};
  std::filesystem::path workspace;
  std::unique_ptr<test_support::HeadlessProgram> program;
};

// The command is in the table but its subsystem has not landed: the test cannot run yet.
bool not_available_yet(const json& answer);

// Starts a run or skips the test while the loop is not wired into the program.
#define E2E_START_RUN(params)                                                                                          \
  do {                                                                                                                 \
    const auto started_answer_ = start_run(params);                                                                    \
    if (::morvane::e2e::not_available_yet(started_answer_))                                                            \
      GTEST_SKIP() << "run_agent_workflow is not wired into the program yet";                                          \
    ASSERT_EQ(started_answer_.value("ok", json("missing")), json(nullptr)) << started_answer_.dump();                  \
  } while (false)

// A message id as the program makes them, safe to put in a statement text for the sqlite3 shell.
std::string checked_id(const std::string& id);

} // namespace morvane::e2e
