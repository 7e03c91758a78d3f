#include "support/tool_user.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"

namespace morvane::test_support {

namespace {

using nlohmann::json;
using testing::Endpoint;

// A keyed chat-completions provider of the catalog, and its model as the interface and as the request name it.
constexpr const char* kProvider = "fireworks";
constexpr const char* kModel = "fireworks/accounts/fireworks/models/deepseek-v4-flash";
constexpr const char* kWireModel = "accounts/fireworks/models/deepseek-v4-flash";

constexpr auto kRunLimit = std::chrono::seconds(120);

// The text of the "tool" message answering `call_id` in a request's conversation.
std::string result_in(const json& body, const std::string& call_id) {
  if (!body.is_object() || !body["messages"].is_array())
    return "(no result: the request is not a conversation)";
  for (const json& message : body["messages"]) {
    if (message.value("role", "") != "tool" || message.value("tool_call_id", "") != call_id)
      continue;
    const json& content = message["content"];
    // Content that is not a plain string comes back as its JSON text, so the test still sees what
    // the model was sent.
    return content.is_string() ? content.get<std::string>() : content.dump();
  }
  return "(no result for " + call_id + ")";
}

} // namespace

ToolUser::ToolUser(const std::filesystem::path& root) {
  standin_.set_models({{kWireModel, 131072}});
  program_ = std::make_unique<HeadlessProgram>(kMorvaneBinary, root / "program", standin_.environment());
  program_->ok("set_provider_api_key", {{"providerId", kProvider}, {"key", "sk-standin-tools"}});
}

ToolUser::~ToolUser() {
  program_->finish();
}

std::vector<std::string> ToolUser::run(const std::filesystem::path& workspace, const std::vector<ToolCall>& calls,
                                       const json& fields) {
  const std::string chat = "tool-user-" + std::to_string(++runs_);
  const std::size_t asked_before = standin_.requests(Endpoint::chat_completions).size();
  std::vector<std::string> ids;
  for (const ToolCall& call : calls) {
    // The size is read before the push, so numbering starts at 1: the first run's ids are
    // tool-user-1-call-1, tool-user-1-call-2 and so on.
    ids.push_back(chat + "-call-" + std::to_string(ids.size() + 1));
    standin_.script(Endpoint::chat_completions,
                    testing::chat_wire::tool_calls({{ids.back(), call.tool, call.args.dump()}}));
  }
  standin_.script(Endpoint::chat_completions, testing::chat_wire::text({"Done."}));

  json record = {{"id", chat}, {"title", "Tools"}, {"updatedAt", 1}};
  // Keys in fields replace those set above. An id among them would part the stored record from the
  // chat name used in the calls below.
  record.update(fields);
  program_->ok("put_chat", {{"chat", record}});
  const json sent =
      program_->ok("send_message", {{"params", {{"chatId", chat}, {"text", "Use the tools."}, {"model", kModel}}}});
  const std::string user_id = sent.value("userMsgId", "");
  const std::string ai_id = sent.value("aiMsgId", "");
  program_->ok("run_agent_workflow", {{"params",
                                       {{"chat_id", chat},
                                        {"message_id", ai_id},
                                        {"user_message_id", user_id},
                                        {"initial_input", "Use the tools."},
                                        {"model", kModel},
                                        {"provider", kProvider},
                                        {"mode", "single"},
                                        {"workspace_path", workspace.string()},
                                        {"stream", true},
                                        {"tools_schema", json::array()}}}});
  const auto end = program_->wait_for(
      [&](const json& line) {
        if (!line.is_object() || line.value("event", "") != "agent-event")
          return false;
        const json& event = line["payload"];
        const std::string type = event.value("type", "");
        // All three endings stop the wait, so a failed run is reported at once instead of using up
        // the time limit. Matching message_id ties the ending to this run's answer.
        return (type == "complete" || type == "error" || type == "aborted") && event["payload"].is_object() &&
               event["payload"].value("message_id", "") == ai_id;
      },
      kRunLimit);
  if (!end)
    ADD_FAILURE() << "the run did not end in time\n" << program_->errors().substr(0, 20000);
  else if (const json ended = program_->lines()[*end]["payload"]; ended.value("type", "") != "complete")
    ADD_FAILURE() << "the run ended with " << ended.dump();

  const auto requests = standin_.requests(Endpoint::chat_completions);
  std::vector<std::string> results;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // The request that prompts a call comes one before the request that carries its result. With
    // asked_before = 3, the first call is the reply to request 3 and its result is in request 4,
    // hence the + 1.
    const std::size_t next = asked_before + k + 1;
    results.push_back(next < requests.size() ? result_in(requests[next].json(), ids[k])
                                             : "(no result: the model was not asked again)");
  }
  return results;
}

std::string ToolUser::call(const std::filesystem::path& workspace, const std::string& tool, const json& args) {
  // front() relies on run returning one text per call, even when the result did not come back.
  return run(workspace, {{tool, args}}).front();
}

} // namespace morvane::test_support
