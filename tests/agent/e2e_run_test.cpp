// Whole agent runs through the program, one per wire dialect: what the run sends, the events it emits through its
// end, what it stores, and the finished message saved and read back as the interface does it.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/e2e_fixture.hpp"
#include "storage/sqlite.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace morvane::e2e {

// Beside Dialect itself (not in the unnamed namespace) so that the argument-dependent lookup of the test printer
// finds it.
void PrintTo(const Dialect& dialect, std::ostream* os) {
  *os << dialect.name;
}

namespace {

using testing::TokenUsage;
namespace answer = testing::answer;
namespace chat_wire = testing::chat_wire;
namespace responses_wire = testing::responses_wire;
namespace interactions_wire = testing::interactions_wire;

const TokenUsage kUsage{.prompt = 812, .completion = 57, .cached = 512};

// A streamed answer "Hello there" in the dialect's own form; the chat-completions one also reports its cost in the
// usage object, as some gateways do.
ScriptedAnswer hello_answer(const Dialect& dialect, const std::string& id) {
  switch (dialect.endpoint) {
  case Endpoint::responses:
    return responses_wire::text({"Hello", " there"}, id, kUsage);
  case Endpoint::interactions:
    return interactions_wire::text({"Hello", " there"}, id, kUsage);
  default: {
    TokenUsage usage = kUsage;
    usage.cost = 0.000412;
    return chat_wire::text({"Hello", " there"}, usage);
  }
  }
}

// The events of one text-only run, in order, as each dialect's stream yields them.
std::vector<std::string> expected_outline(const Dialect& dialect) {
  std::vector<std::string> lines = {"status: Turn 1...",
                                    "status: Loading conversation history (0/2 messages)...",
                                    "status: Loading conversation history (2/2 messages)...",
                                    "contextWindowUpdate",
                                    "contextWindowUpdate",
                                    "diagnostics: pre_request",
                                    "status: Turn 1... Connecting to API",
                                    "status: Turn 1... Waiting for stream response"};
  // The stateful dialects name the answer's id as soon as it is known. Their completion event ends the answer as
  // the end marker ends a chat-completions one.
  if (dialect.endpoint != Endpoint::chat_completions)
    lines.push_back("interaction_id");
  lines.push_back(dialect.endpoint == Endpoint::interactions ? "status: Streaming active"
                                                             : "status: Turn 1... Streaming active");
  lines.insert(lines.end(), {"text: Hello", "text:  there", "usage", "status: Turn 1... Streaming complete",
                             "diagnostics", "contextWindowUpdate", "complete"});
  return lines;
}

// What the request of each dialect must carry.
void check_request(const Dialect& dialect, const testing::CapturedRequest& request, const std::string& chat_id,
                   const std::string& key) {
  const json body = request.json();
  ASSERT_TRUE(body.is_object()) << request.body;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(body["stream"], true);
  switch (dialect.endpoint) {
  case Endpoint::interactions:
    EXPECT_EQ(request.target, "/v1beta/interactions?alt=sse");
    EXPECT_EQ(request.header("x-goog-api-key"), key);
    EXPECT_EQ(request.header("Api-Revision"), "2026-05-20");
    EXPECT_EQ(request.header("Authorization"), "") << "the Gemini key goes in its own header only";
    EXPECT_EQ(body["model"], dialect.wire_model);
    EXPECT_EQ(body["input"], "Hi");
    break;
  case Endpoint::responses:
    EXPECT_EQ(request.target, "/v1/responses");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(body["model"], dialect.wire_model);
    EXPECT_EQ(body["store"], true);
    EXPECT_EQ(body["input"], json::parse(R"([{"type":"message","role":"user","content":"Hi"}])"));
    EXPECT_FALSE(body.contains("previous_response_id"));
    break;
  default:
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    // The catalog's custom header, with the chat filled in.
    EXPECT_EQ(request.header("x-session-affinity"), "velvet-chat-" + chat_id);
    EXPECT_EQ(body["model"], dialect.wire_model);
    EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage":true})"));
    ASSERT_TRUE(body["messages"].is_array() && !body["messages"].empty()) << request.body;
    EXPECT_EQ(body["messages"].back(), json::parse(R"({"role":"user","content":"Hi"})"));
  }
}

class RunPerDialect : public AgentRunTest, public ::testing::WithParamInterface<Dialect> {};

TEST_P(RunPerDialect, StreamsStoresAndCompletes) {
  const Dialect& dialect = GetParam();
  const std::string chat_id = "chat-" + dialect.name;
  const std::string answer_id = dialect.endpoint == Endpoint::interactions ? "v1_standin_hello" : "resp_standin_hello";
  standin.script(dialect.endpoint, hello_answer(dialect, answer_id));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  ASSERT_FALSE(exchange.ai_id.empty());
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));

  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object()) << "the run never ended";
  ASSERT_EQ(end["type"], "complete") << end.dump();
  EXPECT_EQ(outline(exchange.ai_id), expected_outline(dialect));
  // The model's context length came from the provider's model list, fetched once: the window is sized from it,
  // not from the small default of an unknown model.
  EXPECT_EQ(standin.model_list_requests(), 1u);
  const auto figures = events_of_type(exchange.ai_id, "contextWindowUpdate");
  ASSERT_FALSE(figures.empty());
  EXPECT_GT(figures.back().value("hard_limit_threshold", 0), 100000) << figures.back().dump();

  // What was sent.
  auto requests = standin.requests(dialect.endpoint);
  ASSERT_EQ(requests.size(), 1u);
  check_request(dialect, requests[0], chat_id, key_of(dialect));

  // The totals of the run.
  const json& complete = end["payload"];
  EXPECT_EQ(complete["message_id"], exchange.ai_id);
  EXPECT_EQ(complete["total_loops"], 1);
  if (dialect.endpoint == Endpoint::chat_completions) {
    // No id of its own: the run makes a local one.
    EXPECT_TRUE(complete["interaction_id"].is_string() &&
                complete["interaction_id"].get<std::string>().starts_with("local_"))
        << complete.dump();
    EXPECT_DOUBLE_EQ(complete.value("request_cost_usd", 0.0), 0.000412);
    EXPECT_FALSE(complete.contains("cache_savings_usd")) << "no savings were reported";
  } else {
    EXPECT_EQ(complete["interaction_id"], answer_id);
    const auto announced = events_of_type(exchange.ai_id, "interaction_id");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["interaction_id"], answer_id);
  }
  // Every dialect's usage, read where that dialect puts it.
  EXPECT_EQ(complete["total_prompt_tokens"], 812);
  EXPECT_EQ(complete["total_candidates_tokens"], 57);
  EXPECT_EQ(complete["total_tokens"], 869);
  const auto usage = events_of_type(exchange.ai_id, "usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["prompt_tokens"], 812);
  EXPECT_EQ(usage[0]["candidates_tokens"], 57);

  // What the run stored: the status in the column and the JSON alike, and the chat's context-window figures.
  const std::string ai = checked_id(exchange.ai_id);
  EXPECT_EQ(query("SELECT json_extract(data, '$.status') || '|' || status FROM messages WHERE id = '" + ai + "'"),
            "complete|complete");
  EXPECT_EQ(query("SELECT text FROM messages WHERE id = '" + ai + "'"), "Hello there") << "stored by the run itself";
  EXPECT_EQ(query("SELECT count(*) FROM context_window_state WHERE chat_id = '" + chat_id + "'"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM message_parts WHERE message_id = '" + ai + "'"), "0")
      << "a text-only answer has no tool steps to store";

  // The interface saves the finished message, with the diagnostics of its request, and reads it back.
  std::string text;
  for (const auto& piece : events_of_type(exchange.ai_id, "text"))
    text += piece.value("text", "");
  json diagnostics = json::array();
  json answered_chunks;
  for (const auto& step : events_of_type(exchange.ai_id, "diagnostics")) {
    if (step["timing"].contains("phase"))
      continue;
    diagnostics.push_back({{"step", step["step"]},
                           {"requestPayload", step["request_payload"]},
                           {"responseHeaders", step["response_headers"]},
                           {"rawChunks", step["raw_chunks"]},
                           {"timing", step["timing"]}});
    answered_chunks = step["raw_chunks"];
  }
  ASSERT_EQ(diagnostics.size(), 1u);
  save_answer(chat_id, exchange, dialect, text,
              {{"interactionId", complete["interaction_id"]},
               {"usage", usage[0]},
               {"request_cost_usd", complete.value("request_cost_usd", 0.0)},
               {"diagnostics", diagnostics}});

  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["text"], "Hello there");
  EXPECT_EQ(stored["usage"], usage[0]);
  EXPECT_EQ(stored["interactionId"], complete["interaction_id"]);
  if (dialect.endpoint == Endpoint::chat_completions) {
    EXPECT_DOUBLE_EQ(stored.value("cost", 0.0), 0.000412);
  }
  EXPECT_EQ(query("SELECT status FROM messages WHERE id = '" + ai + "'"), "complete");
  const json payload =
      program->ok("get_diagnostic_payload", {{"chatId", chat_id}, {"messageId", exchange.ai_id}, {"step", 0}});
  ASSERT_TRUE(payload.is_object()) << payload.dump();
  EXPECT_EQ(payload["requestPayload"], requests[0].json()) << "the diagnostics keep the body as it was sent";
  EXPECT_EQ(program->ok("get_diagnostic_chunks", {{"chatId", chat_id}, {"messageId", exchange.ai_id}, {"step", 0}}),
            answered_chunks);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunPerDialect, ::testing::ValuesIn(all_dialects()),
                         [](const auto& info) { return info.param.name; });

// The second message of a chat: a chat-completions provider is sent the first exchange as history; a stateful one
// only the new input, continuing from the first answer's id.
class SecondMessage : public AgentRunTest, public ::testing::WithParamInterface<Dialect> {};

TEST_P(SecondMessage, CarriesTheFirstExchange) {
  const Dialect& dialect = GetParam();
  const std::string chat_id = "chat-history-" + dialect.name;
  const std::string first_id = dialect.endpoint == Endpoint::interactions ? "v1_standin_first" : "resp_standin_first";
  standin.script(dialect.endpoint, hello_answer(dialect, first_id));
  standin.script(dialect.endpoint, hello_answer(dialect, first_id + "_2"));
  create_chat(chat_id);
  set_key(dialect);

  const Exchange first = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, first, "Hi"));
  const json first_end = wait_for_end(first.ai_id);
  ASSERT_EQ(first_end.value("type", ""), "complete") << first_end.dump();
  // The interface saves the finished answer (and the chat, whose current leaf it is) before the next message.
  save_answer(chat_id, first, dialect, "Hello there", {{"interactionId", first_end["payload"]["interaction_id"]}});

  const Exchange second = send(chat_id, "And now?", dialect);
  json params = run_params(dialect, chat_id, second, "And now?");
  if (dialect.endpoint != Endpoint::chat_completions)
    params["previous_interaction_id"] = first_end["payload"]["interaction_id"];
  E2E_START_RUN(params);
  const json second_end = wait_for_end(second.ai_id);
  ASSERT_EQ(second_end.value("type", ""), "complete") << second_end.dump();

  auto requests = standin.requests(dialect.endpoint);
  ASSERT_EQ(requests.size(), 2u);
  const json body = requests[1].json();
  switch (dialect.endpoint) {
  case Endpoint::responses:
    EXPECT_EQ(body["previous_response_id"], first_id);
    EXPECT_EQ(body["input"], json::parse(R"([{"type":"message","role":"user","content":"And now?"}])"));
    break;
  case Endpoint::interactions:
    EXPECT_EQ(body["previous_interaction_id"], first_id);
    EXPECT_EQ(body["input"], "And now?");
    break;
  default: {
    json conversation = json::array();
    for (const auto& message : body["messages"]) {
      if (message.value("role", "") != "system")
        conversation.push_back({{"role", message["role"]}, {"content", message["content"]}});
    }
    EXPECT_EQ(conversation, json::parse(R"([{"role":"user","content":"Hi"},
                                            {"role":"assistant","content":"Hello there"},
                                            {"role":"user","content":"And now?"}])"))
        << body["messages"].dump();
  }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SecondMessage, ::testing::ValuesIn(all_dialects()),
                         [](const auto& info) { return info.param.name; });

// A tool step: the answer asks for a tool, the result goes back in the next request, and the run stores the step's
// parts, thoughts and text boundaries under the message.
TEST_F(AgentRunTest, ToolStepIsSentBackAndStoredAsParts) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-tool";
  auto asking = chat_wire::tool_calls({{"call_notes_1", "read_file", R"({"path":"notes.txt"})"}}, kUsage);
  // Reasoning and a sentence before the call, as reasoning models stream them.
  asking.events.insert(asking.events.begin() + 1,
                       {chat_wire::chunk({{"reasoning_content", "The notes file should say."}}),
                        chat_wire::chunk({{"content", "Let me look."}})});
  standin.script(Endpoint::chat_completions, asking);
  standin.script(Endpoint::chat_completions, chat_wire::text({"It is at noon."}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "When is the meeting?", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "When is the meeting?"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();
  EXPECT_EQ(end["payload"]["total_loops"], 2);

  const auto calls = events_of_type(exchange.ai_id, "toolCall");
  const auto results = events_of_type(exchange.ai_id, "toolResult");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "read_file");
  EXPECT_EQ(results[0]["id"], "call_notes_1");

  auto requests = standin.requests(Endpoint::chat_completions);
  ASSERT_EQ(requests.size(), 2u);
  const json messages = requests[1].json()["messages"];
  ASSERT_GE(messages.size(), 3u);
  const json& call_turn = messages[messages.size() - 2];
  const json& tool_turn = messages.back();
  EXPECT_EQ(call_turn["role"], "assistant");
  EXPECT_EQ(call_turn["tool_calls"][0]["id"], "call_notes_1");
  EXPECT_EQ(json::parse(call_turn["tool_calls"][0]["function"]["arguments"].get<std::string>()),
            json::parse(R"({"path":"notes.txt"})"));
  EXPECT_EQ(tool_turn["role"], "tool");
  EXPECT_EQ(tool_turn["tool_call_id"], "call_notes_1");
  EXPECT_EQ(tool_turn["content"], results[0]["result"].is_string() ? results[0]["result"] : tool_turn["content"]);

  const std::string ai = checked_id(exchange.ai_id);
  EXPECT_EQ(query("SELECT part_type || '|' || coalesce(part_id, '') FROM message_parts WHERE message_id = '" + ai +
                  "' ORDER BY order_index"),
            "functionCall|call_notes_1\nfunctionResponse|call_notes_1");
  EXPECT_EQ(query("SELECT turn || '|' || text FROM message_thoughts WHERE message_id = '" + ai + "'"),
            "1|The notes file should say.");
  EXPECT_EQ(query("SELECT turn || '|' || len FROM message_text_boundaries WHERE message_id = '" + ai + "'"),
            "1|" + std::to_string(std::string("Let me look.").size()));
}

// The first `keep` events of `streamed`, then the rest once `release` is set: an answer that is still streaming
// until the test has done what it does meanwhile.
ScriptedAnswer held_after(ScriptedAnswer streamed, std::size_t keep, std::shared_future<void> release) {
  std::vector<std::string> rest(streamed.events.begin() + static_cast<std::ptrdiff_t>(keep), streamed.events.end());
  streamed.events.resize(keep);
  streamed.generate = [rest, release](std::size_t n) -> std::optional<std::string> {
    if (n == 0)
      release.wait();
    return n < rest.size() ? std::optional<std::string>(rest[n]) : std::nullopt;
  };
  return streamed;
}

// In chat mode a message queued while the answer streams is sent to the model in one more request, once, whether
// the answer asked for a tool or not.
TEST_F(AgentRunTest, ChatModeDeliversAQueuedMessage) {
  const Dialect& dialect = chat_completions();
  struct Case {
    std::string name;
    ScriptedAnswer first;
  };
  const std::vector<Case> cases = {
      {"text", chat_wire::text({"Thinking it over.", " Done."}, kUsage)},
      {"tools", chat_wire::tool_calls({{"call_q_1", "read_file", R"({"path":"notes.txt"})"}}, kUsage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat_id = "chat-queued-" + c.name;
    const std::size_t before = standin.requests(Endpoint::chat_completions).size();
    std::promise<void> release;
    standin.script(Endpoint::chat_completions, held_after(c.first, 1, release.get_future().share()));
    standin.script(Endpoint::chat_completions, chat_wire::text({"Noted."}, kUsage));
    create_chat(chat_id);
    set_key(dialect);
    const Exchange exchange = send(chat_id, "Plan the day", dialect);
    json params = run_params(dialect, chat_id, exchange, "Plan the day");
    params["mode"] = "regular";
    E2E_START_RUN(params);
    ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "status", kRunLimit));
    EXPECT_EQ(program->ok("queue_user_message", {{"params", {{"chatId", chat_id}, {"text", "Add lunch at noon"}}}})
                  .value("queuePosition", 0),
              1);
    release.set_value();
    const json end = wait_for_end(exchange.ai_id);
    ASSERT_EQ(end.value("type", ""), "complete") << end.dump();

    const auto requests = standin.requests(Endpoint::chat_completions);
    ASSERT_EQ(requests.size(), before + 2);
    const json last = requests.back().json()["messages"].back();
    EXPECT_EQ(last["role"], "user");
    EXPECT_EQ(last["content"], "Add lunch at noon");
    EXPECT_EQ(events_of_type(exchange.ai_id, "userInterjection").size(), 1u);
  }
}

// Stopped with a message still queued: the message goes back to the person with the run's end (every window hears
// it), the chat takes no more, and the next run's request never carries it.
TEST_F(AgentRunTest, AStoppedRunHandsItsQueuedMessageBack) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-queued-stopped";
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Partial", " answer"}), 2));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Plan the week", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Plan the week"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";
  const json queued =
      program->ok("queue_user_message", {{"params", {{"chatId", chat_id}, {"text", "Leave Friday free"}}}});
  EXPECT_EQ(queued.value("queuePosition", 0), 1);

  const json aborted = program->call("abort_request", {{"messageId", exchange.ai_id}});
  ASSERT_FALSE(aborted.contains("err")) << aborted.dump();
  const auto handed_back = program->wait_for(
      [&](const json& line) {
        return line.value("event", "") == "pending-queue-update" && line["payload"]["chat_id"] == chat_id &&
               !line["payload"]["returned"].empty();
      },
      kRunLimit);
  ASSERT_TRUE(handed_back) << "the queued message was not handed back";
  const json update = program->lines().at(*handed_back)["payload"];
  EXPECT_EQ(update["count"], 0);
  EXPECT_EQ(update["returned"], (json::array({{{"id", queued["userMsgId"]}, {"text", "Leave Friday free"}}})));
  EXPECT_EQ(program->call("queue_user_message", {{"params", {{"chatId", chat_id}, {"text", "late"}}}}).value("err", ""),
            "The answer has ended, so the message was not queued: send it instead.");

  // The next message of the chat is answered without the one handed back.
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "aborted", kRunLimit));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Sure."}, kUsage));
  const Exchange next = send(chat_id, "And next week?", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, next, "And next week?"));
  ASSERT_EQ(wait_for_end(next.ai_id).value("type", ""), "complete");
  const json body = standin.requests(Endpoint::chat_completions).back().json();
  EXPECT_EQ(body.dump().find("Leave Friday free"), std::string::npos) << body.dump();
}

// The program killed with messages queued: each was stored with its chat. After the start, the chat's first reader
// gets it back for the box (once); a chat whose next run goes first has it taken by that run; a message a run had
// already taken comes back nowhere. Ended by closing its input, the program leaves what waits to the next start too,
// rather than handing it to pages that are closing.
TEST_F(AgentRunTest, AQueuedMessageOutlivesTheProgram) {
  const Dialect& dialect = chat_completions();
  set_key(dialect);
  const auto start = [&](const std::string& chat_id, const std::string& text) {
    const Exchange exchange = send(chat_id, text, dialect);
    json params = run_params(dialect, chat_id, exchange, text);
    params["mode"] = "regular";
    EXPECT_EQ(start_run(params).value("ok", json("missing")), json(nullptr));
    return exchange;
  };
  const auto queue = [&](const std::string& chat_id, const std::string& text) {
    EXPECT_EQ(program->ok("queue_user_message", {{"params", {{"chatId", chat_id}, {"text", text}}}})
                  .value("queuePosition", 0),
              1);
  };
  create_chat("chat-box");
  create_chat("chat-run");

  std::promise<void> release;
  standin.script(Endpoint::chat_completions,
                 held_after(chat_wire::text({"One", " moment."}, kUsage), 1, release.get_future().share()));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Noted."}, kUsage));
  const Exchange first = start("chat-box", "Plan the day");
  ASSERT_TRUE(program->wait_for_agent_event(first.ai_id, "status", kRunLimit));
  queue("chat-box", "Already read");
  release.set_value();
  ASSERT_EQ(wait_for_end(first.ai_id).value("type", ""), "complete");

  for (const auto& [chat_id, text] : {std::pair{"chat-box", "Back to the box"}, {"chat-run", "Carried over"}}) {
    standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Partial", " answer"}), 2));
    const Exchange stalled = start(chat_id, "Go on");
    ASSERT_TRUE(program->wait_for_agent_event(stalled.ai_id, "text", kRunLimit));
    queue(chat_id, text);
  }
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  restart();

  const json back = program->ok("get_queued_messages", {{"chatId", "chat-box"}});
  EXPECT_EQ(back["count"], 0);
  ASSERT_EQ(back["returned"].size(), 1u) << back.dump();
  EXPECT_EQ(back["returned"][0]["text"], "Back to the box");
  EXPECT_EQ(program->ok("get_queued_messages", {{"chatId", "chat-box"}})["returned"], json::array())
      << "handed back once";

  standin.script(Endpoint::chat_completions, chat_wire::text({"Fine."}, kUsage));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Read it."}, kUsage));
  const Exchange next = start("chat-run", "Anything else?");
  ASSERT_EQ(wait_for_end(next.ai_id).value("type", ""), "complete");
  const json last = standin.requests(Endpoint::chat_completions).back().json()["messages"].back();
  EXPECT_EQ(last, (json{{"role", "user"}, {"content", "Carried over"}}));
  EXPECT_EQ(program->ok("get_queued_messages", {{"chatId", "chat-run"}})["returned"], json::array());

  create_chat("chat-quit");
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Partial", " answer"}), 2));
  const Exchange quitting = start("chat-quit", "Keep going");
  ASSERT_TRUE(program->wait_for_agent_event(quitting.ai_id, "text", kRunLimit));
  queue("chat-quit", "Before the quit");
  restart();
  const json kept = program->ok("get_queued_messages", {{"chatId", "chat-quit"}});
  ASSERT_EQ(kept["returned"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["returned"][0]["text"], "Before the quit");
}

// An MCP call that fails before any server answers reaches the model as the error the interface shows, never as an
// empty tool turn.
TEST_F(AgentRunTest, AFailedMcpCallReachesTheModelAsItsError) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-mcp-failed";
  standin.script(Endpoint::chat_completions,
                 chat_wire::tool_calls({{"call_mcp_1", "mcp__nowhere__lookup", R"({"q":"x"})"}}, kUsage));
  standin.script(Endpoint::chat_completions, chat_wire::text({"It failed."}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Look it up", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Look it up"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();

  const auto results = events_of_type(exchange.ai_id, "toolResult");
  ASSERT_EQ(results.size(), 1u);
  const std::string shown = results[0]["result"]["error"];
  ASSERT_FALSE(shown.empty()) << results[0].dump();
  auto requests = standin.requests(Endpoint::chat_completions);
  ASSERT_EQ(requests.size(), 2u);
  const json tool_turn = requests[1].json()["messages"].back();
  EXPECT_EQ(tool_turn["tool_call_id"], "call_mcp_1");
  EXPECT_EQ(json::parse(tool_turn["content"].get<std::string>()), (json{{"error", shown}})) << tool_turn.dump();
}

// Aborting while the answer streams: the run ends with "aborted", the provider's connection is dropped, and the
// run never completes.
TEST_F(AgentRunTest, AbortMidStreamEndsTheRun) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-abort";
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Partial", " answer"}), 2));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";

  const json aborted = program->call("abort_request", {{"messageId", exchange.ai_id}});
  if (not_available_yet(aborted))
    GTEST_SKIP() << "abort_request is not wired into the program yet";
  EXPECT_EQ(aborted, (json{{"id", aborted["id"]}, {"ok", nullptr}}));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["type"], "aborted");
  EXPECT_EQ(end["payload"], (json{{"message_id", exchange.ai_id}}));
  EXPECT_TRUE(standin.wait_for_abandoned_streams(1, 20s)) << "the provider's connection was left open";
  // The request guard reports what had arrived, once.
  EXPECT_TRUE(program->wait_for(
      [&](const json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("type", "") == "diagnostics" &&
               line["payload"]["payload"].value("message_id", "") == exchange.ai_id &&
               !line["payload"]["payload"]["timing"].contains("phase");
      },
      10s));
  // Nothing completes after an abort.
  program->ok("get_connectivity_status", json::object());
  EXPECT_TRUE(events_of_type(exchange.ai_id, "complete").empty());
}

// Stop ends a running command with everything it started, whether it stops the whole answer or the one step.
TEST_F(AgentRunTest, StopEndsACommandWithEverythingItStarted) {
  const Dialect& dialect = chat_completions();
  set_key(dialect);
  for (const std::string how : {"abort_request", "abort_tool"}) {
    SCOPED_TRACE(how);
    const std::string chat_id = "chat-stop-" + how;
    const std::string call_id = "call_" + how;
    // A duration no other process uses, so the background sleep can be found by its command line.
    const std::string marker = how == "abort_request" ? "987.625" : "987.875";
    const json args{{"command", "sleep " + marker + " & echo started; wait"}};
    standin.script(Endpoint::chat_completions,
                   chat_wire::tool_calls({{call_id, "execute_command", args.dump()}}, kUsage));
    // Stopping one step lets the run go on with the step's answer.
    if (how == "abort_tool")
      standin.script(Endpoint::chat_completions, chat_wire::text({"Stopped."}, kUsage));
    create_chat(chat_id);
    const Exchange exchange = send(chat_id, "Run it", dialect);
    E2E_START_RUN(run_params(dialect, chat_id, exchange, "Run it"));
    ASSERT_TRUE(program->wait_for(
        [&](const json& line) {
          return line.value("event", "") == "cmd-output" && line["payload"].value("call_id", "") == call_id;
        },
        kRunLimit));
    ASSERT_GE(test_support::processes_with(marker), 1);
    if (how == "abort_request")
      program->ok("abort_request", {{"messageId", exchange.ai_id}});
    else
      program->ok("abort_tool", {{"callId", call_id}});
    EXPECT_TRUE(test_support::processes_gone(marker));
    ASSERT_TRUE(wait_for_end(exchange.ai_id).is_object());
    if (how != "abort_request")
      continue;
    // Stopped with the answer, the step is stored with a result that says so, never as done, and the answer reads
    // "aborted" in its column and its data alike.
    const std::string ai = checked_id(exchange.ai_id);
    EXPECT_EQ(query("SELECT status || '|' || json_extract(data, '$.status') FROM messages WHERE id = '" + ai + "'"),
              "aborted|aborted");
    const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
    ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
    ASSERT_EQ(stored["parts"].size(), 2u) << stored["parts"].dump();
    const json& result = stored["parts"][1]["functionResponse"];
    EXPECT_EQ(stored["parts"][1].value("id", ""), call_id);
    ASSERT_TRUE(result["response"].is_string()) << result.dump();
    EXPECT_TRUE(std::regex_match(result["response"].get<std::string>(),
                                 std::regex("Stopped with the answer after [0-9]+\\.[0-9] s")))
        << result.dump();
  }
}

// Deleting a chat while its answer streams stops its run: the provider's stream is dropped, no further request is
// made and nothing completes.
TEST_F(AgentRunTest, DeletingAChatStopsItsRun) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-deleted";
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Partial", " answer"}), 2));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Too late"}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";

  EXPECT_EQ(program->ok("delete_chat", {{"id", chat_id}}), json(nullptr));
  EXPECT_TRUE(standin.wait_for_abandoned_streams(1, 20s)) << "the deleted chat's stream was left open";
  program->ok("get_connectivity_status", json::object());
  EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), 1u);
  EXPECT_TRUE(events_of_type(exchange.ai_id, "complete").empty());
  EXPECT_EQ(query("SELECT COUNT(*) FROM chats WHERE id = 'chat-deleted'"), "0");
}

// A second run under the same message id replaces the first: the first's request is dropped, the second completes,
// and only one completion is reported.
TEST_F(AgentRunTest, SecondRunUnderTheSameMessageAbortsTheFirst) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-rerun";
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"First", " run"}), 2));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Second run"}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  const json params = run_params(dialect, chat_id, exchange, "Hi");
  E2E_START_RUN(params);
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "the first run streamed nothing";
  E2E_START_RUN(params);

  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object());
  ASSERT_EQ(end["type"], "complete") << end.dump();
  EXPECT_TRUE(standin.wait_for_abandoned_streams(1, 20s)) << "the first run's stream was never dropped";
  EXPECT_EQ(standin.requests(Endpoint::chat_completions).size(), 2u);
  program->ok("get_connectivity_status", json::object());
  EXPECT_EQ(events_of_type(exchange.ai_id, "complete").size(), 1u);
  EXPECT_EQ(
      query("SELECT json_extract(data, '$.status') FROM messages WHERE id = '" + checked_id(exchange.ai_id) + "'"),
      "complete");
}

// The program killed while the answer after a tool call streams, then started again on the same data: the stored
// answer holds the call, its result and the text before it, as the end of the run would have stored them.
TEST_F(AgentRunTest, AKilledRunKeepsTheToolStepsItCompleted) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-killed";
  const json args{{"path", "kept.txt"}, {"content", "written before the kill\n"}};
  ScriptedAnswer asking = chat_wire::tool_calls({{"call_write_1", "write_file", args.dump()}}, kUsage);
  asking.events.insert(asking.events.begin(), chat_wire::chunk({{"role", "assistant"}, {"content", "Writing it. "}}));
  standin.script(Endpoint::chat_completions, asking);
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Done", " now"}), 2));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Write it", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Write it"));
  ASSERT_TRUE(program->wait_for(
      [&](const json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("type", "") == "text" &&
               line["payload"]["payload"].value("text", "") == "Done";
      },
      kRunLimit))
      << "the answer after the tool call never streamed";
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  restart();

  EXPECT_TRUE(std::filesystem::exists(workspace / "kept.txt")) << "the tool's effect is there";
  // The start marked it stopped: no call is needed for that.
  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored.value("status", ""), "aborted");
  EXPECT_EQ(stored.value("text", ""), "Writing it. ");
  ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
  ASSERT_EQ(stored["parts"].size(), 2u) << stored["parts"].dump();
  const json& call = stored["parts"][0];
  EXPECT_EQ(call.value("id", ""), "call_write_1");
  EXPECT_EQ(call["functionCall"].value("name", ""), "write_file");
  EXPECT_EQ(call.value("textSnapshot", ""), "Writing it. ");
  const json& result = stored["parts"][1];
  EXPECT_EQ(result.value("id", ""), "call_write_1");
  ASSERT_TRUE(result.contains("functionResponse")) << result.dump();
  EXPECT_EQ(result["functionResponse"].value("name", ""), "write_file");
  EXPECT_FALSE(result["functionResponse"].value("response", "").empty()) << result.dump();
  EXPECT_EQ(stored["textBoundaries"], (json{{{"turn", 1}, {"len", 12}}}));
}

// A second program started on the data folder while the first one's answer streams ends at once with status 1 and one
// line naming the folder and the first program, and touches nothing of it: the answer stays "processing" (no recovery
// ran) and goes on to its end, stored "complete". A first program killed outright leaves the folder to the next start
// at once.
TEST_F(AgentRunTest, ASecondProgramOnTheFolderTouchesNothingOfTheFirst) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-second-program";
  ScriptedAnswer paced = chat_wire::text({"Started", " and finished"}, kUsage);
  paced.pause = 700ms;
  standin.script(Endpoint::chat_completions, paced);
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit)) << "no text streamed";

  test_support::HeadlessProgram second(morvane::test_support::kMorvaneBinary, root.path(), standin.environment());
  EXPECT_EQ(second.finish(10s), 1);
  EXPECT_EQ(second.errors(), fmt::format("morvane: the data folder {} is in use by another Morvane (process {})\n",
                                         program->data_folder().string(), program->pid()));
  EXPECT_TRUE(second.lines().empty());
  EXPECT_EQ(query("SELECT status FROM messages WHERE id = '" + checked_id(exchange.ai_id) + "'"), "processing");

  ASSERT_EQ(wait_for_end(exchange.ai_id).value("type", ""), "complete");
  program->ok("get_connectivity_status", json::object());
  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored.value("status", ""), "complete");

  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  restart();
  EXPECT_TRUE(program->call("get_connectivity_status", json::object()).contains("ok")) << "the next start did not run";
  EXPECT_EQ(program->errors().find("is in use"), std::string::npos) << program->errors();
}

// A tool step is stored before the interface hears of it: while another connection holds the database's write lock
// the finished call's result is not shown, and the program killed right after it is shown keeps the call and its
// result.
TEST_F(AgentRunTest, AToolResultShownIsAToolResultStored) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-held";
  const std::string call_id = "call_held_1";
  const json args{{"command", "sleep 1; echo done"}};
  standin.script(Endpoint::chat_completions,
                 chat_wire::tool_calls({{call_id, "execute_command", args.dump()}}, kUsage));
  standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"After", " it"}), 1));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Run it", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Run it"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "toolCall", kRunLimit));

  auto writer = database::Connection::open(program->database());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(program->wait_for(
      [&](const json& line) {
        return line.value("event", "") == "cmd-output" && line["payload"].value("call_id", "") == call_id &&
               line["payload"].value("text", "").find("done") != std::string::npos;
      },
      kRunLimit))
      << "the command never finished";
  // The call has its result; its step waits for the lock, and so does what the interface is told.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events_of_type(exchange.ai_id, "toolResult").empty()) << "shown before it was stored";
  ASSERT_TRUE(writer->execute_batch("COMMIT"));

  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "toolResult", kRunLimit));
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  restart();

  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
  ASSERT_EQ(stored["parts"].size(), 2u) << stored["parts"].dump();
  EXPECT_EQ(stored["parts"][0].value("id", ""), call_id);
  EXPECT_EQ(stored["parts"][0]["functionCall"].value("name", ""), "execute_command");
  const json& result = stored["parts"][1];
  EXPECT_EQ(result.value("id", ""), call_id);
  ASSERT_TRUE(result.contains("functionResponse")) << result.dump();
  EXPECT_NE(result["functionResponse"].value("response", "").find("done"), std::string::npos) << result.dump();
}

// The status of the answer's row in the tree the program sends.
std::string tree_status(test_support::HeadlessProgram& program, const std::string& chat_id,
                        const std::string& message_id) {
  const json tree = program.ok("get_tree_snapshot", {{"chatId", chat_id}});
  for (const auto& message : tree.value("messages", json::array()))
    if (message.value("id", "") == message_id)
      return message["status"].is_string() ? message["status"].get<std::string>() : "";
  return "(not in the tree)";
}

// An answer no page saved (here, no page at all) is stored "complete" by its run: the tree says so, and it stays so
// across a restart and the stuck-run recovery that follows it.
TEST_F(AgentRunTest, AHeadlessAnswerStaysCompleteAcrossARestart) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-headless";
  const json args{{"path", "note.txt"}, {"content", "kept\n"}};
  standin.script(Endpoint::chat_completions,
                 chat_wire::tool_calls({{"call_note_1", "write_file", args.dump()}}, kUsage));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Written", "."}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Write a note", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Write a note"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object()) << "the run never ended";
  ASSERT_EQ(end["type"], "complete") << end.dump();
  EXPECT_EQ(tree_status(*program, chat_id, exchange.ai_id), "complete");

  restart();
  EXPECT_EQ(program->ok("recover_stuck_messages", json::object()), json(0));
  EXPECT_EQ(tree_status(*program, chat_id, exchange.ai_id), "complete");
  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  EXPECT_EQ(stored.value("status", ""), "complete");
  EXPECT_EQ(stored.value("text", ""), "Written.");
  ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
  EXPECT_EQ(stored["parts"].size(), 2u) << "the call and its result";
}

// Another writer holds the database past the busy time while the answer ends: the finished save waits for it and
// is tried again, the run says so, and complete comes only once the answer is stored.
TEST_F(AgentRunTest, AFinishedSaveHeldOffByAnotherWriterIsStoredBeforeComplete) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-held-finish";
  ScriptedAnswer slow = chat_wire::text({"Held", " off", " a", " while"}, kUsage);
  slow.pause = 300ms;
  standin.script(Endpoint::chat_completions, slow);
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Wait", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Wait"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "text", kRunLimit));

  auto writer = database::Connection::open(program->database());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
  // Past the connections' busy time: the first try of the finished save has failed by then.
  ASSERT_TRUE(program->wait_for(
      [&](const json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("type", "") == "status" &&
               line["payload"]["payload"].value("message", "") == "Waiting for the database to save the answer...";
      },
      kRunLimit))
      << "the run never waited for its save";
  EXPECT_TRUE(events_of_type(exchange.ai_id, "complete").empty()) << "complete over an answer not stored";
  ASSERT_TRUE(writer->execute_batch("COMMIT"));

  const json end = wait_for_end(exchange.ai_id);
  ASSERT_TRUE(end.is_object()) << "the run never ended";
  ASSERT_EQ(end["type"], "complete") << end.dump();
  const std::string ai = checked_id(exchange.ai_id);
  EXPECT_EQ(query("SELECT status || '|' || json_extract(data, '$.status') || '|' || text FROM messages WHERE id = '" +
                  ai + "'"),
            "complete|complete|Held off a while");
}

// Lines logged inside a run name its chat.
TEST_F(AgentRunTest, LogLinesOfTheRunNameTheChat) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-logged";
  // A server error makes the run log its request and retry.
  standin.script(
      Endpoint::chat_completions,
      answer::status(503, chat_wire::error_body("The server is overloaded or not ready yet.", "server_error", "")));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Fine"}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  ASSERT_EQ(wait_for_end(exchange.ai_id).value("type", ""), "complete");
  program->finish();

  const std::string log = test_support::read_file(program->log_file());
  std::istringstream lines(log);
  int server_error_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("API Server Error 503") == std::string::npos)
      continue;
    ++server_error_lines;
    EXPECT_NE(line.find("[chat:" + chat_id + "]"), std::string::npos) << line;
  }
  EXPECT_GE(server_error_lines, 1) << log.substr(0, 4000);
}

} // namespace
} // namespace morvane::e2e

namespace morvane::e2e {
namespace {

// launch_workflow stores the messages itself and starts the run: here a task-nag follow-up that also closes the
// earlier answer with its interaction id.
TEST_F(AgentRunTest, LaunchWorkflowStoresTheExchangeAndRuns) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-launch";
  standin.script(Endpoint::chat_completions, chat_wire::text({"Hello there"}, kUsage));
  standin.script(Endpoint::chat_completions, chat_wire::text({"Tasks resolved."}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange first = send(chat_id, "Hi", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, first, "Hi"));
  ASSERT_EQ(wait_for_end(first.ai_id).value("type", ""), "complete");

  const json launched = program->call("launch_workflow", {{"params",
                                                           {{"chat_id", chat_id},
                                                            {"text", "Resolve the open tasks."},
                                                            {"is_task_nag", true},
                                                            {"old_ai_message_id", first.ai_id},
                                                            {"old_interaction_id", "local_1"},
                                                            {"initial_input", "Resolve the open tasks."},
                                                            {"mode", "single"},
                                                            {"model", dialect.model},
                                                            {"provider", dialect.provider},
                                                            {"workspace_path", workspace.string()},
                                                            {"tools_schema", json::array()}}}});
  if (not_available_yet(launched))
    GTEST_SKIP() << "launch_workflow is not wired into the program yet";
  ASSERT_TRUE(launched.contains("ok")) << launched.dump();
  const std::string user_id = launched["ok"].value("userMsgId", "");
  const std::string ai_id = launched["ok"].value("aiMsgId", "");
  const json end = wait_for_end(ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();

  // The new exchange hangs under the earlier answer, which is now complete with its interaction id.
  const std::string user = checked_id(user_id);
  EXPECT_EQ(
      query("SELECT parentId || '|' || json_extract(data, '$.isTaskNag') FROM messages WHERE id = '" + user + "'"),
      first.ai_id + "|1");
  EXPECT_EQ(query("SELECT parentId FROM messages WHERE id = '" + checked_id(ai_id) + "'"), user_id);
  EXPECT_EQ(query("SELECT json_extract(data, '$.status') || '|' || json_extract(data, '$.interactionId') FROM "
                  "messages WHERE id = '" +
                  checked_id(first.ai_id) + "'"),
            "complete|local_1");
  EXPECT_EQ(query("SELECT currentLeafId || '|' || lastInteractionId FROM chats WHERE id = '" + chat_id + "'"),
            ai_id + "|local_1");
  auto requests = standin.requests(Endpoint::chat_completions);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json()["messages"].back(), (json{{"role", "user"}, {"content", "Resolve the open tasks."}}));
}

} // namespace
} // namespace morvane::e2e

namespace morvane::e2e {
namespace {

struct RecordedCase {
  std::string name;
  Dialect dialect;
  std::string fixture; // under tests/fixtures/llm, without ".sse"
};

void PrintTo(const RecordedCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RecordedCase> recorded_cases() {
  std::vector<RecordedCase> cases;
  for (const auto& dialect : all_dialects()) {
    const std::string folder = dialect.endpoint == Endpoint::chat_completions ? "chat"
                               : dialect.endpoint == Endpoint::responses      ? "responses"
                                                                              : "interactions";
    for (const std::string stream : {"text_only", "reasoning"})
      cases.push_back({dialect.name + "_" + stream, dialect, folder + "/" + stream});
  }
  return cases;
}

// The content events a stream yields, with the message id left out.
std::vector<json> content_events(const std::vector<json>& events) {
  std::vector<json> kept;
  for (json event : events) {
    const std::string type = event.value("type", "");
    if (type != "text" && type != "thought" && type != "usage")
      continue;
    event["payload"].erase("message_id");
    kept.push_back(std::move(event));
  }
  return kept;
}

class RecordedAnswer : public AgentRunTest, public ::testing::WithParamInterface<RecordedCase> {};

// Recorded provider streams through a whole run: the interface gets the same text, reasoning and usage events as the
// stream parser gives for the recording by itself.
TEST_P(RecordedAnswer, ReachesTheInterfaceAsTheParserReadsIt) {
  const auto& param = GetParam();
  const std::string base = std::string(morvane::test_support::kTestFixtures) + "/llm/" + param.fixture;
  std::vector<json> expected;
  const json recorded = json::parse(test_support::read_file(base + ".expected.json"));
  for (const auto& entry : recorded["events"]) {
    if (entry[0] == "agent-event")
      expected.push_back(entry[1]);
  }
  standin.script(param.dialect.endpoint, answer::recorded(base + ".sse"));
  const std::string chat_id = "chat-recorded";
  create_chat(chat_id);
  set_key(param.dialect);
  const Exchange exchange = send(chat_id, "Hi", param.dialect);
  E2E_START_RUN(run_params(param.dialect, chat_id, exchange, "Hi"));
  const json end = wait_for_end(exchange.ai_id);
  ASSERT_EQ(end.value("type", ""), "complete") << end.dump();
  EXPECT_EQ(content_events(program->agent_events(exchange.ai_id)), content_events(expected));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedAnswer, ::testing::ValuesIn(recorded_cases()),
                         [](const auto& info) { return info.param.name; });

// How the program is asked to end: its input closed (the headless way to end it) or a signal.
struct Ending {
  std::string name;
  int signal = 0;
};

// What runs when it is asked to: a text streaming, or a command the answer started after a sentence.
enum class Scene { streaming, command };

struct EndingCase {
  Ending ending;
  Scene scene;
};

std::vector<EndingCase> ending_cases() {
  std::vector<EndingCase> cases;
  for (const Ending& ending :
       {Ending{"InputClosed", 0}, Ending{"Sigterm", SIGTERM}, Ending{"Sigint", SIGINT}, Ending{"Sighup", SIGHUP}})
    for (const Scene scene : {Scene::streaming, Scene::command})
      cases.push_back({ending, scene});
  return cases;
}

class EndingTheProgram : public AgentRunTest, public ::testing::WithParamInterface<EndingCase> {};

// Ending the program while an answer streams or runs a command stops it as Stop does: the answer's end ("aborted")
// goes out, what was shown is stored with it, a running command is ended and stored as stopped, and the program
// ends with status 0. The next start reads the answer as it was shown.
TEST_P(EndingTheProgram, StoresTheRunningAnswerAsShown) {
  const auto& [ending, scene] = GetParam();
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-ending";
  const std::string call_id = "call_long_1";
  if (scene == Scene::streaming) {
    standin.script(Endpoint::chat_completions, answer::stall_after(chat_wire::text({"Shown", " before", " it"}), 2));
  } else {
    const json args{{"command", "sleep 60"}};
    ScriptedAnswer asking = chat_wire::tool_calls({{call_id, "execute_command", args.dump()}}, kUsage);
    asking.events.insert(asking.events.begin(), chat_wire::chunk({{"role", "assistant"}, {"content", "Running it. "}}));
    standin.script(Endpoint::chat_completions, asking);
  }
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Go", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Go"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, scene == Scene::streaming ? "text" : "toolCall", kRunLimit))
      << "the answer never got going";

  if (ending.signal == 0) {
    // The input's end closes the main window first: no window is left to hear the answer's end.
    EXPECT_EQ(program->finish(), 0);
  } else {
    ASSERT_EQ(::kill(program->pid(), ending.signal), 0);
    EXPECT_EQ(program->wait_for_exit(), 0) << program->errors();
    ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "aborted", 10s)) << "the answer's end never went out";
  }
  EXPECT_NE(program->errors().find("[exit] Stopped 1 running answer(s) before ending"), std::string::npos)
      << program->errors();
  std::string shown;
  for (const json& piece : events_of_type(exchange.ai_id, "text"))
    shown += piece.value("text", "");

  restart();
  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored.value("status", ""), "aborted");
  EXPECT_EQ(stored.value("text", ""), shown);
  if (scene == Scene::streaming) {
    EXPECT_EQ(shown.rfind("Shown", 0), 0u) << shown;
    return;
  }
  EXPECT_EQ(shown, "Running it. ");
  ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
  ASSERT_EQ(stored["parts"].size(), 2u) << stored["parts"].dump();
  EXPECT_EQ(stored["parts"][0]["functionCall"].value("name", ""), "execute_command");
  const json& result = stored["parts"][1];
  EXPECT_EQ(result.value("id", ""), call_id);
  EXPECT_EQ(result["functionResponse"].value("response", "").rfind("Stopped with the answer after ", 0), 0u)
      << result.dump();
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingTheProgram, ::testing::ValuesIn(ending_cases()), [](const auto& info) {
  return info.param.ending.name + (info.param.scene == Scene::streaming ? "WhileStreaming" : "WhileACommandRuns");
});

// The program killed while a command the answer started runs: after the restart the answer holds the sentence before
// the call and the call itself, without a result, and reads "aborted": what the person watched is kept, and the call
// that ran in the workspace is on record.
TEST_F(AgentRunTest, AKillDuringACommandKeepsTheSentenceAndTheCall) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-killed-command";
  const json args{{"command", "sleep 60"}};
  ScriptedAnswer asking = chat_wire::tool_calls({{"call_sleep_1", "execute_command", args.dump()}}, kUsage);
  asking.events.insert(asking.events.begin(), chat_wire::chunk({{"role", "assistant"}, {"content", "Testing now. "}}));
  standin.script(Endpoint::chat_completions, asking);
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Test it", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Test it"));
  ASSERT_TRUE(program->wait_for_agent_event(exchange.ai_id, "toolCall", kRunLimit));
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  restart();

  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored.value("status", ""), "aborted");
  EXPECT_EQ(stored.value("text", ""), "Testing now. ");
  ASSERT_TRUE(stored["parts"].is_array()) << stored.dump();
  ASSERT_EQ(stored["parts"].size(), 1u) << stored["parts"].dump();
  EXPECT_EQ(stored["parts"][0].value("id", ""), "call_sleep_1");
  EXPECT_EQ(stored["parts"][0]["functionCall"].value("name", ""), "execute_command");
  EXPECT_EQ(stored["parts"][0].value("textSnapshot", ""), "Testing now. ");
}

// A page that loads between a send and its run (it once marked every answer without a registered run "aborted") leaves
// the new answer alone: the run that follows streams and stores the whole answer "complete".
TEST_F(AgentRunTest, APageLoadBetweenASendAndItsRunLeavesTheRunWhole) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-load-between";
  standin.script(Endpoint::chat_completions, chat_wire::text({"All", " of", " it"}, kUsage));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Hi", dialect);
  EXPECT_EQ(program->ok("recover_stuck_messages", json::object()), json(0));
  EXPECT_EQ(tree_status(*program, chat_id, exchange.ai_id), "processing");
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Hi"));
  ASSERT_EQ(wait_for_end(exchange.ai_id).value("type", ""), "complete");
  const json stored = program->ok("get_message_data", {{"chatId", chat_id}, {"messageId", exchange.ai_id}});
  EXPECT_EQ(stored.value("status", ""), "complete");
  EXPECT_EQ(stored.value("text", ""), "All of it");
}

} // namespace
} // namespace morvane::e2e
