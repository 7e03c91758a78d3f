// The chat-title commands against a scripted provider on loopback: which provider is asked, the exact request,
// how each kind of answer becomes a title, a local title or a failure text, and the connection verdicts.
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/test_server.hpp"
#include "http/client.hpp"
#include "llm/title_commands.hpp"
#include "settings/credentials.hpp"
#include "settings/workspace_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::commands::title_generation {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;
using testing::Responder;
using testing::ScriptedRequest;
using testing::TestServer;

constexpr std::string_view kText = "How do I reverse a linked list in place?";
// The first five of the nine words in kText, expected wherever the title is made without a usable
// answer.
constexpr std::string_view kLocalTitle = "How do I reverse a";

// One provider stand-in that answers every request with the status and body it is given and keeps what it got.
class Provider {
public:
  // One handler serves all four paths, so a test learns which provider was asked from the recorded
  // target. The request is stored before the answer goes out, so it can be read as soon as the
  // command returns.
  Provider() {
    auto answer = [this](const ScriptedRequest& request, Responder& responder) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      responder.respond(status_, {{"Content-Type", "application/json"}}, body_);
    };
    server_.route("/v1/chat/completions", answer);
    server_.route("/v1beta/models/gemini-test:generateContent", answer);
    server_.route("/v1beta/models/gemini-3.1-flash-lite:generateContent", answer);
    server_.route("/api/v1/chat/completions", answer);
  }
  // Holds for each later request until it is changed. The tests call it between commands, when the
  // earlier one has returned.
  void answer(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  // A copy taken under the lock, so a later request does not change the list a test is looking at.
  std::vector<ScriptedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }

private:
  TestServer server_;
  std::mutex mutex_;
  std::vector<ScriptedRequest> requests_;
  int status_ = 200;
  std::string body_;
};

// Takes any JSON value, not just a string, so that a null content can be sent. The array is
// spelled out because nlohmann reads a brace list of pairs that start with strings as an object.
std::string chat_answer(const json& content) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

std::string gemini_answer(const std::string& text) {
  return json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}}}}})}}.dump();
}

class TitleTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings.title_generation_enabled = true;
    save_settings();
  }
  // The command is handed only the app, so a change to the settings has no effect on it until this
  // has run. It returns void because ASSERT_TRUE leaves the function it stands in with a plain
  // return; a failure ends this helper, not the calling test.
  void save_settings() { ASSERT_TRUE(settings.to_db(temp.app, std::nullopt)); }
  void store_key(const std::string& provider, const std::string& key) {
    ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, provider, key));
  }
  // The two arguments are the chat's own model and provider; what the workspace prefers for titles
  // comes from the saved settings.
  Result<std::string> title(std::optional<std::string> model = std::nullopt,
                            std::optional<std::string> provider_id = std::nullopt) {
    return generate_chat_title(temp.app, client, std::string(kText), model, provider_id);
  }

  test_support::TempApp temp;
  http::Client client;
  // Must stay above the three ScopedEnv members: members are built in the order they are declared,
  // and those ask this one for its address.
  Provider provider;
  // The slash at the end is deliberate input: the title request must still reach
  // "/api/v1/chat/completions" with a single slash.
  ScopedEnv openrouter{"MORVANE_BASE_URL_OPENROUTER", provider.url("/api/v1/").c_str()};
  ScopedEnv gemini{"MORVANE_BASE_URL_GEMINI", provider.url().c_str()};
  ScopedEnv ollama{"MORVANE_BASE_URL_OLLAMA", provider.url().c_str()};
  workspace_settings::WorkspaceSettings settings;
};

TEST_F(TitleTest, ChatCompletionsAnswersAreCleanedOrGiveWayToTheLocalTitle) {
  store_key("openrouter", "sk-or-test");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  // In the first row the outer spaces, the line break, the quotes and both full stops go. An
  // apostrophe is dropped even inside a word, so "Don't" becomes "Dont". When nothing is left, as
  // with "..", the local title takes over.
  const Case cases[] = {
      {"quoted with full stops", 200, chat_answer("  \"Reversing Linked Lists..\"\n"), "Reversing Linked Lists"},
      {"apostrophe inside a word", 200, chat_answer("Don't Reverse Lists"), "Dont Reverse Lists"},
      {"only quotes and stops", 200, chat_answer("\"..\""), std::string(kLocalTitle)},
      {"content not a string", 200, chat_answer(nullptr), std::string(kLocalTitle)},
      {"refused", 400, R"({"error":{"message":"bad model"}})", std::string(kLocalTitle)},
      {"not JSON", 200, "<html>", std::string(kLocalTitle)},
  };
  for (const auto& c : cases) {
    provider.answer(c.status, c.body);
    auto result = title("openrouter/some-model", "openrouter");
    // A refusal or a body that is not JSON must still count as success on this path; only the
    // title differs.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
  // The rows change the answer and not the request, so the first one stands for them all.
  const auto sent = provider.requests().front();
  EXPECT_EQ(sent.target, "/api/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-or-test");
  const auto body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "some-model") << "the provider prefix is removed";
  EXPECT_EQ(body["max_tokens"], 20);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().substr(0, 24), "Summarize the following ");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("User Message: \"" + std::string(kText) + "\""),
            std::string::npos);
}

TEST_F(TitleTest, GeminiKeyTravelsInItsHeaderAndFailuresAreReported) {
  store_key("gemini", "gm-secret");
  provider.answer(200, gemini_answer(" \"Linked List Reversal\" "));
  // No model or provider is passed, yet the target below names gemini-3.1-flash-lite.
  auto result = title();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "Linked List Reversal");
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-3.1-flash-lite:generateContent") << "no key in the address";
  EXPECT_EQ(sent.header("x-goog-api-key"), "gm-secret");
  EXPECT_EQ(sent.header("Api-Revision"), "2026-05-20");
  EXPECT_EQ(json::parse(sent.body)["generationConfig"]["maxOutputTokens"], 20);

  provider.answer(200, R"({"candidates":[]})");
  // A well-formed answer without candidates gives this fixed title, not the opening words of the
  // message.
  EXPECT_EQ(title().value_or("?"), "New Conversation");

  // Unlike the chat-completions path, a refusal here comes back as an error that carries the
  // provider's body.
  provider.answer(400, "quota gone");
  result = title();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Title generation failed: quota gone");

  provider.answer(200, "not json");
  result = title();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("error decoding response body"), std::string::npos);
}

// The steps share one settings object and one request list, and no key is ever stored, so their
// order matters.
TEST_F(TitleTest, ProviderChoiceFollowsTheSettings) {
  // Disabled: nothing is asked.
  settings.title_generation_enabled = false;
  save_settings();
  EXPECT_EQ(title("m", "openrouter").value_or("?"), kLocalTitle);
  // The local title alone would not prove this, since a failed request can end in the same text.
  EXPECT_TRUE(provider.requests().empty());

  // No provider with a key, a chat model without its provider: nothing can be asked.
  settings.title_generation_enabled = true;
  save_settings();
  EXPECT_EQ(title("some-model").value_or("?"), kLocalTitle);
  EXPECT_TRUE(provider.requests().empty());

  // A title provider that the catalog does not hold.
  settings.title_generation_provider = "nowhere";
  save_settings();
  // An unknown provider is reported as an error instead of being covered by the local title.
  EXPECT_EQ(title().error().message, "Unknown provider for title generation: nowhere");

  // The local model server: no key, the default local address, no Authorization header.
  settings.title_generation_provider = "ollama";
  settings.title_generation_model = "ollama/llama3";
  save_settings();
  provider.answer(200, chat_answer("Local Title"));
  EXPECT_EQ(title().value_or("?"), "Local Title");
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "");
  EXPECT_EQ(json::parse(sent.body)["model"], "llama3");

  // A chat-completions provider whose key is not stored: the local title, nothing sent.
  settings.title_generation_provider = "openrouter";
  // Cleared so that "ollama/llama3" from the step before is not carried over to this provider.
  settings.title_generation_model.reset();
  save_settings();
  // The local server's request is already in the list, so the count is compared instead of
  // expecting an empty list.
  const auto before = provider.requests().size();
  EXPECT_EQ(title().value_or("?"), kLocalTitle);
  EXPECT_EQ(provider.requests().size(), before);
}

TEST_F(TitleTest, ConnectionVerdicts) {
  provider.answer(403, "no key");
  // A missing key does not stop the check: the request goes out without one, and the provider's
  // own refusal becomes the verdict.
  auto verdict = test_title_generation_connection(temp.app, client, "gemini", std::string("gemini-test"));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "Gemini API error 403 Forbidden: no key");
  EXPECT_EQ(provider.requests().back().header("x-goog-api-key"), "") << "no key stored, none sent";

  provider.answer(200, "{}");
  // An empty object holds no title, yet a 200 is enough to be called reachable. The "gemini/"
  // prefix is gone from the model in the verdict.
  verdict = test_title_generation_connection(temp.app, client, "gemini", std::string("gemini/gemini-test"));
  EXPECT_EQ(verdict.value_or("?"), "✅ Gemini API reachable (model: gemini-test)");

  store_key("openrouter", "sk-or");
  verdict = test_title_generation_connection(temp.app, client, "openrouter", std::string("m1"));
  // The address is shown as configured, with the slash at its end that the request path loses.
  EXPECT_EQ(verdict.value_or("?"), "✅ OpenRouter AI reachable at " + provider.url("/api/v1/") + " (model: m1)");
  provider.answer(500, "down");
  verdict = test_title_generation_connection(temp.app, client, "openrouter", std::string("m1"));
  EXPECT_EQ(verdict.error().message, "OpenRouter AI API error 500 Internal Server Error: down");

  EXPECT_EQ(test_title_generation_connection(temp.app, client, "nowhere", std::nullopt).error().message,
            "Unknown provider: nowhere");

  // Replaces the fixture's value for the rest of this test, so it has to come after the checks
  // that need the scripted server.
  ScopedEnv unreachable{"MORVANE_BASE_URL_OPENROUTER", "http://127.0.0.1:9/v1"};
  verdict = test_title_generation_connection(temp.app, client, "openrouter", std::string("m1"));
  ASSERT_FALSE(verdict);
  // Only the start is compared, because the rest describes the network failure and may differ
  // between systems.
  EXPECT_TRUE(verdict.error().message.starts_with("Connection failed: ")) << verdict.error().message;
}

} // namespace
} // namespace morvane::commands::title_generation
