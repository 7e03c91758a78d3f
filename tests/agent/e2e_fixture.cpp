#include "agent/e2e_fixture.hpp"

#include <algorithm>

#include "support/build_paths.hpp"
#include "support/files.hpp"

namespace morvane::e2e {

const Dialect& chat_completions() {
  static const Dialect dialect{"chat_completions", "fireworks", "fireworks/accounts/fireworks/models/deepseek-v4-flash",
                               Endpoint::chat_completions, "accounts/fireworks/models/deepseek-v4-flash"};
  return dialect;
}

const Dialect& responses() {
  static const Dialect dialect{"responses", "openai-responses", "openai-responses/gpt-4o-mini", Endpoint::responses,
                               "gpt-4o-mini"};
  return dialect;
}

const Dialect& interactions() {
  static const Dialect dialect{"interactions", "gemini", "gemini/gemini-3.1-flash-lite", Endpoint::interactions,
                               "gemini-3.1-flash-lite"};
  return dialect;
}

std::vector<Dialect> all_dialects() {
  return {chat_completions(), responses(), interactions()};
}

bool not_available_yet(const json& answer) {
  return answer.contains("err") && answer["err"].is_string() &&
         answer["err"].get<std::string>().ends_with("is not available yet");
}

// Tests splice ids into SQL text, so anything beyond letters, digits, '-' and '_' is kept out of
// the query. An id such as "a'b", or an empty one, fails the test without stopping it, and
// "invalid" is used in its place.
std::string checked_id(const std::string& id) {
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (!plain)
    ADD_FAILURE() << "unexpected id form: " << id;
  return plain ? id : "invalid";
}

void AgentRunTest::SetUp() {
  workspace = root.path() / "workspace";
  test_support::write_file(workspace / "notes.txt", "The meeting is at noon.\n");
  standin.set_models({{"accounts/fireworks/models/deepseek-v4-flash", 131072},
                      {"gpt-4o-mini", 128000},
                      {"gemini-3.1-flash-lite", 1048576}});
  restart();
}

void AgentRunTest::TearDown() {
  if (program) {
    program->finish();
    if (HasFailure())
      std::cerr << "--- program standard error ---\n" << program->errors().substr(0, 20000) << "\n";
  }
}

void AgentRunTest::restart() {
  if (program)
    program->finish();
  // The old object must be gone before its successor is built on the same root directory.
  // Assignment alone would destroy it only after the new one had been constructed.
  program.reset();
  program = std::make_unique<test_support::HeadlessProgram>(morvane::test_support::kMorvaneBinary, root.path(),
                                                            standin.environment());
}

void AgentRunTest::create_chat(const std::string& chat_id) {
  program->ok("put_chat", {{"chat", {{"id", chat_id}, {"title", "New Conversation"}, {"updatedAt", 1}}}});
}

void AgentRunTest::set_key(const Dialect& dialect) {
  program->ok("set_provider_api_key", {{"providerId", dialect.provider}, {"key", key_of(dialect)}});
}

// Missing ids come back as empty strings, which checked_id later reports as a failure.
Exchange AgentRunTest::send(const std::string& chat_id, const std::string& text, const Dialect& dialect) {
  auto sent =
      program->ok("send_message", {{"params", {{"chatId", chat_id}, {"text", text}, {"model", dialect.model}}}});
  if (!sent.is_object())
    return {};
  return {sent.value("userMsgId", ""), sent.value("aiMsgId", "")};
}

// Each wanted text must begin some status that comes after the previous match, and other statuses
// may lie between. Wanting "A" then "B" accepts "A1", "X", "B1" but not "B1", "A1".
void AgentRunTest::expect_statuses_in_order(const std::string& ai_id, const std::vector<std::string>& wanted) const {
  std::vector<std::string> statuses;
  for (const auto& status : events_of_type(ai_id, "status"))
    statuses.push_back(status.value("message", ""));
  auto next = statuses.begin();
  for (const auto& each : wanted) {
    next = std::find_if(next, statuses.end(), [&](const std::string& status) { return status.starts_with(each); });
    EXPECT_NE(next, statuses.end()) << "missing status: " << each;
    // Stepping past end() would be undefined, so the search stops at the first missing status.
    if (next == statuses.end())
      break;
    // Moving on keeps one status from satisfying two equal entries.
    ++next;
  }
}

void AgentRunTest::save_answer(const std::string& chat_id, const Exchange& exchange, const Dialect& dialect,
                               const std::string& text, const json& extra) {
  json message = {{"id", exchange.ai_id},
                  {"role", "model"},
                  {"parentId", exchange.user_id},
                  {"timestamp", 1735689600000},
                  {"status", "complete"},
                  {"model", dialect.model},
                  {"text", text}};
  // Keys in extra replace those set above, so a caller can change the status or the text as well
  // as add fields.
  message.update(extra);
  program->ok(
      "put_message",
      {{"chat", {{"id", chat_id}, {"title", "New Conversation"}, {"currentLeafId", exchange.ai_id}, {"updatedAt", 2}}},
       {"message", std::move(message)}});
}

json AgentRunTest::run_params(const Dialect& dialect, const std::string& chat_id, const Exchange& exchange,
                              const std::string& text) const {
  return {{"chat_id", chat_id},
          {"message_id", exchange.ai_id},
          {"user_message_id", exchange.user_id},
          {"initial_input", text},
          {"model", dialect.model},
          {"provider", dialect.provider},
          {"mode", "single"},
          {"workspace_path", workspace.string()},
          {"stream", true},
          {"tools_schema", json::array()}};
}

json AgentRunTest::start_run(const json& params) {
  return program->call("run_agent_workflow", {{"params", params}});
}

// Gives the whole event, with its type and payload, or null when the limit passes first, so
// callers check is_object() before reading it.
json AgentRunTest::wait_for_end(const std::string& ai_id, std::chrono::milliseconds limit) {
  auto found = program->wait_for(
      [&](const json& line) {
        if (!line.is_object() || line.value("event", "") != "agent-event")
          return false;
        const auto& event = line["payload"];
        const auto type = event.value("type", "");
        return (type == "complete" || type == "error" || type == "aborted") && event["payload"].is_object() &&
               event["payload"].value("message_id", "") == ai_id;
      },
      limit);
  if (!found)
    return nullptr;
  return program->lines()[*found]["payload"];
}

// Progress snapshots and "(streaming, " statuses are left out, so comparing outlines does not
// depend on how many of them a run sent. Each text event keeps an entry of its own, and
// diagnostics without a phase are listed by type alone.
std::vector<std::string> AgentRunTest::outline(const std::string& ai_id) const {
  std::vector<std::string> lines;
  for (const auto& event : program->agent_events(ai_id)) {
    const std::string type = event.value("type", "");
    const auto& payload = event["payload"];
    if (type == "streamingUpdate")
      continue;
    if (type == "status") {
      const std::string message = payload.value("message", "");
      if (message.find("(streaming, ") != std::string::npos)
        continue;
      lines.push_back("status: " + message);
    } else if (type == "text" || type == "thought") {
      lines.push_back(type + ": " + payload.value("text", ""));
    } else if (type == "diagnostics" && payload["timing"].is_object() && payload["timing"].contains("phase")) {
      lines.push_back("diagnostics: " + payload["timing"].value("phase", ""));
    } else if (type == "error") {
      lines.push_back("error: " + payload.value("message", ""));
    } else {
      lines.push_back(type);
    }
  }
  return lines;
}

std::vector<json> AgentRunTest::events_of_type(const std::string& ai_id, const std::string& type) const {
  std::vector<json> found;
  for (const auto& event : program->agent_events(ai_id)) {
    if (event.value("type", "") == type)
      found.push_back(event["payload"]);
  }
  return found;
}

std::string AgentRunTest::query(const std::string& sql) const {
  return test_support::sqlite3_query(program->database(), sql);
}

} // namespace morvane::e2e
