// The summarizer's endpoint choice (keys read from a real credential store in a temporary data folder) and the
// reading of single lines of its answer stream.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/summarizer_support.hpp"
#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "settings/credentials.hpp"
#include "support/temp_app.hpp"
#include <filesystem>
#include <fstream>

namespace {

namespace cw = morvane::commands::agent::context_window;
namespace credentials = morvane::user_settings::credentials;
using nlohmann::json;

// The endpoint is worked out from the catalog's own base URL, so the table follows the catalog. An
// unknown id records a failure and gives "/chat/completions" alone instead of reading through a
// null pointer.
std::string chat_endpoint(std::string_view provider_id) {
  const auto* provider = morvane::providers::get_provider(provider_id);
  EXPECT_NE(provider, nullptr) << provider_id;
  std::string base = provider ? morvane::providers::base_url(*provider).value_or("") : "";
  // Each slash at the end goes, so the join below has exactly one: "x/v1//" becomes
  // "x/v1/chat/completions".
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/chat/completions";
}

struct ResolveCase {
  std::string name;
  // Filled by position in the cases: configured provider, configured model, the run's model, the
  // run's provider, the local server's address setting.
  cw::SummarizationConfig config;
  // Expected endpoint provider, model and key.
  std::string provider_id;
  std::string model;
  std::string key;
  std::string endpoint; // empty: the provider's own chat endpoint
};

TEST(SummarizerProvider, TheKeyIsAlwaysTheStoredKeyOfTheProviderChosen) {
  morvane::test_support::TempApp t;
  const auto* fallback = morvane::providers::get_default_fallback_provider();
  ASSERT_NE(fallback, nullptr);
  const std::string fallback_id = fallback->id;
  const std::string fallback_model = fallback->default_model.value_or("");
  // Without a slash, find gives npos, npos + 1 wraps to 0 and the whole name would pass as the
  // bare one, so the rows could not tell the two forms apart.
  ASSERT_NE(fallback_model.find('/'), std::string::npos) << "the cases below expect a vendor prefix";
  const std::string fallback_bare = fallback_model.substr(fallback_model.find('/') + 1);
  ASSERT_TRUE(credentials::set_provider_key(t.app, "openrouter", "k-openrouter"));
  // The rows need the fallback to be none of the other providers given a key here, or one key
  // would replace another.
  ASSERT_TRUE(credentials::set_provider_key(t.app, fallback_id, "k-fallback"));
  ASSERT_TRUE(credentials::set_provider_key(t.app, "gemini", "k-gemini"));
  ASSERT_TRUE(credentials::set_provider_key(t.app, "openai-responses", "k-responses"));
  // Stored so that the empty key expected for the local server shows a key held back, not one that
  // was missing.
  ASSERT_TRUE(credentials::set_provider_key(t.app, "ollama", "k-never-sent"));
  const std::string local = morvane::providers::ollama_origin();

  // Only the provider's own prefix goes: "openrouter/anthropic/claude-x" becomes
  // "anthropic/claude-x". The fallback's model is expected without its vendor when a Gemini run
  // leads to it, but whole when a configured provider can't be used.
  const std::vector<ResolveCase> cases = {
      {"run on a chat-completions provider: its own key, model without the provider prefix",
       {std::nullopt, std::nullopt, "openrouter/anthropic/claude-x", "openrouter", std::nullopt},
       "openrouter",
       "anthropic/claude-x",
       "k-openrouter",
       ""},
      {"run on a Gemini provider: the fallback with the fallback's key, never the Gemini key",
       {std::nullopt, std::nullopt, "gemini-3.1-flash-lite", "gemini", std::nullopt},
       fallback_id,
       fallback_bare,
       "k-fallback",
       ""},
      {"configured provider missing from the catalog: the fallback, its model unchanged",
       {"no-such-provider", "m", "x", std::nullopt, std::nullopt},
       fallback_id,
       fallback_model,
       "k-fallback",
       ""},
      {"configured Responses provider: the fallback, not the Responses key",
       {"openai-responses", "gpt-4o-mini", "x", std::nullopt, std::nullopt},
       fallback_id,
       fallback_model,
       "k-fallback",
       ""},
      {"configured provider without a model: the model is empty",
       {"openrouter", std::nullopt, "x", "gemini", std::nullopt},
       "openrouter",
       "",
       "k-openrouter",
       ""},
      {"local model server without a setting: the default address, and no key",
       {"ollama", "llama3", "x", std::nullopt, std::nullopt},
       "ollama",
       "llama3",
       "",
       local + "/v1/chat/completions"},
      {"local model server setting loses its trailing slash",
       {"ollama", "llama3", "x", std::nullopt, "http://127.0.0.1:9/"},
       "ollama",
       "llama3",
       "",
       "http://127.0.0.1:9/v1/chat/completions"},
  };
  const cw::StoredKey keys = cw::stored_key_reader(t.app);
  for (const auto& c : cases) {
    // A failed expectation does not stop the loop, so this name is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    const cw::SummarizerProvider chosen = cw::resolve_summarizer_provider(c.config, keys);
    EXPECT_EQ(chosen.provider_id, c.provider_id);
    EXPECT_EQ(chosen.model, c.model);
    EXPECT_EQ(chosen.api_key, c.key);
    EXPECT_EQ(chosen.endpoint, c.endpoint.empty() ? chat_endpoint(c.provider_id) : c.endpoint);
  }
}

// The provider asked for is kept although its key can't be read; a broken store does not lead to
// the fallback.
TEST(SummarizerProvider, AnUnreadableCredentialStoreGivesAnEmptyKey) {
  morvane::test_support::TempApp t;
  std::filesystem::create_directories(t.settings());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // store is read. The folder has to exist first, as an ofstream creates none.
  std::ofstream(t.settings() / "credentials.enc") << "not an encrypted record";
  const cw::SummarizerProvider chosen = cw::resolve_summarizer_provider(
      {"openrouter", "m", "x", std::nullopt, std::nullopt}, cw::stored_key_reader(t.app));
  EXPECT_EQ(chosen.provider_id, "openrouter");
  EXPECT_EQ(chosen.api_key, "");
}

// Carried from line to line: each feed works on what the earlier ones left, so the expectations
// below hold only in this order.
struct LineState {
  std::string text;
  cw::SummarizerUsage usage;
  std::vector<json> chunks;
  std::optional<std::string> error;
};

TEST(SummarizerStreamLine, EachKindOfLineHasItsEffect) {
  const morvane::commands::agent::sse_utils::BillingInfo billing{"opencode-go", false};
  LineState s;
  auto feed = [&](std::string_view line) { cw::process_sse_line(line, s.text, s.usage, s.chunks, s.error, billing); };

  // End markers and non-data lines change nothing.
  for (std::string_view line :
       {"", "   ", "data: [DONE]", "data:   [DONE]  ", "data:[DONE]", "event: x", "data: {not json"})
    feed(line);
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.text, "");

  // A cost comment sets the cost and leaves a billing note among the chunks.
  feed(R"(: cost {"request_cost_usd": 0.02, "cache_savings_usd": 0.25})");
  EXPECT_DOUBLE_EQ(s.usage.request_cost_usd, 0.02);
  EXPECT_DOUBLE_EQ(s.usage.cache_savings_usd, 0.25);
  // One chunk after eight lines: the seven before the cost comment left none.
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0]["type"], "cost");

  feed(
      R"(data: {"choices":[{"delta":{"content":"Hi"}}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9,"cached_tokens":3}})");
  EXPECT_EQ(s.text, "Hi");
  EXPECT_EQ(s.usage.prompt_tokens, 7u);
  EXPECT_EQ(s.usage.cached_tokens, 3u);

  // A null usage zeroes the counts; a number above 32 bits keeps its low bits.
  feed(R"(data: {"usage":null})");
  // The counts were 7 and 9 after the line before. The cached count goes back to unset, not to 0.
  EXPECT_EQ(s.usage.prompt_tokens, 0u);
  EXPECT_EQ(s.usage.total_tokens, 0u);
  EXPECT_EQ(s.usage.cached_tokens, std::nullopt);
  feed(R"(data: {"usage":{"prompt_tokens":4294967297,"prompt_tokens_details":{"cached_tokens":5}}})");
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The cached count is taken from
  // prompt_tokens_details here, and from the usage object itself above.
  EXPECT_EQ(s.usage.prompt_tokens, 1u);
  EXPECT_EQ(s.usage.cached_tokens, 5u);

  feed(R"(data: {"error":{"message":"overloaded"}})");
  EXPECT_EQ(s.error, "unknown: overloaded");
  // The five are the cost note, the "Hi" chunk, the two usage chunks and this error.
  EXPECT_EQ(s.chunks.size(), 5u); // the error chunk is kept for diagnostics
  EXPECT_EQ(s.text, "Hi");
}

TEST(SummarizerResponseHeaders, NamesLowerCasedValuesOnlyWhenVisibleAscii) {
  const auto map =
      cw::response_header_map({{"X-Req", "a\tb"}, {"X-Odd", "caf\xC3\xA9"}, {"X-Twice", "1"}, {"x-twice", "2"}});
  // A tab is let through, the two bytes above ASCII empty the value but keep the name, and the
  // later of two equal names wins. The extra parentheses keep the commas from splitting the
  // macro's arguments.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"x-odd", ""}, {"x-req", "a\tb"}, {"x-twice", "2"}}));
}

} // namespace
