// Live model lists from loopback stand-ins of the local Ollama server, the Gemini API and OpenAI-compatible
// endpoints; the merge with the registry and the catalog's overrides; the list commands and the model cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/model_cache.hpp"
#include "providers/model_lists.hpp"
#include "settings/credentials.hpp"
#include "standins.hpp"
#include "support/temp_app.hpp"

namespace morvane::providers {
namespace {

using commands::FetchedModel;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using nlohmann::json;
using testing::gemini_entry;
using testing::ollama_show;
using testing::OllamaStandIn;
using testing::ProviderEnvironment;
using testing::RequestLog;
using testing::respond_json;

// Keeps the order of the list, so comparing the result with a literal vector checks order as well
// as content.
std::vector<std::string> ids_of(const std::vector<FetchedModel>& models) {
  std::vector<std::string> ids;
  for (const auto& model : models)
    ids.push_back(model.id);
  return ids;
}

// Same for merged models, whose ids carry the provider prefix: "xai/some-model" here, where the
// fetched list has "some-model".
std::vector<std::string> ids_of(const std::vector<ModelInfo>& models) {
  std::vector<std::string> ids;
  for (const auto& model : models)
    ids.push_back(model.id);
  return ids;
}

// Returns a pointer into the given vector, or null when the id is absent. It is valid only while
// that vector lives and is not resized, so don't pass a temporary and keep the result.
const ModelInfo* find_model(const std::vector<ModelInfo>& models, const std::string& id) {
  auto found = std::find_if(models.begin(), models.end(), [&](const ModelInfo& model) { return model.id == id; });
  return found == models.end() ? nullptr : &*found;
}

// A fatal assertion ends only the function it stands in. If storing fails, the test is marked
// failed but the calling test body runs on without the key.
void store_key(const test_support::TempApp& t, const std::string& provider, const std::string& key) {
  ASSERT_TRUE(user_settings::credentials::set_provider_key(t.app, provider, key));
}

// GoogleTest builds a new fixture for each test, so redirects and stored keys are set up again by
// every test that needs them. Members are destroyed in reverse order, which takes the app down
// before the provider environment.
class ModelLists : public ::testing::Test {
protected:
  ProviderEnvironment env;
  test_support::TempApp t;
};

// --- the local server --------------------------------------------------------------------------------------------

TEST_F(ModelLists, LocalServerListsChatModelsWithCapabilitiesAndContextLength) {
  // Of the five tags, "nomic-embed-text" is dropped by its name and "bge-m3" by its capabilities,
  // which list only embedding. The other three must come back in tag order.
  OllamaStandIn ollama;
  env.point("ollama", ollama.origin());
  ollama.tags = {"llama3.2:3b", "nomic-embed-text:latest", "bge-m3:latest", "qwen3:8b", "broken:1b"};
  // Two keys end in "context_length": the one that sorts first wins over the later one and over "details".
  ollama.shown["llama3.2:3b"] = ollama_show({"completion", "tools", "vision"},
                                            {{"general.architecture", "llama"},
                                             {"llama.context_length", 131072},
                                             {"zeta.context_length", 4096},
                                             {"general.parameter_count", 3212749888}},
                                            {{"context_length", 2048}});
  ollama.shown["bge-m3:latest"] = ollama_show({"embedding"}, {{"bert.context_length", 8192}});
  // No "model_info" length: the details' length; a length written with a fraction does not count.
  ollama.shown["qwen3:8b"] =
      ollama_show({"completion", "thinking"}, {{"qwen3.context_length", 40960.5}}, {{"context_length", 40960}});
  // "broken:1b" has no show answer (500).

  const ProviderDef& local = *get_provider("ollama");
  // The local server is asked without a key.
  auto fetched = commands::fetch_models(local, std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(ids_of(*fetched), (std::vector<std::string>{"llama3.2:3b", "qwen3:8b", "broken:1b"}));

  const auto& llama = (*fetched)[0];
  EXPECT_EQ(llama.display_name, "llama3.2:3b");
  EXPECT_EQ(llama.description, "Local model via Ollama");
  EXPECT_EQ(llama.context_length, 131072u);
  EXPECT_FALSE(llama.max_output_tokens);
  EXPECT_TRUE(llama.is_chat);
  EXPECT_FALSE(llama.thinking);
  // The whole object is compared, so an attribute added to the fetch code fails here until it is
  // listed too.
  EXPECT_EQ(llama.attributes, (json{{"capabilities", {"completion", "tools", "vision"}},
                                    {"has_tools", true},
                                    {"has_thinking", false},
                                    {"has_vision", true}}));
  EXPECT_EQ((*fetched)[1].context_length, 40960u);
  EXPECT_TRUE((*fetched)[1].thinking);
  // A failed show keeps the model, with nothing known about it.
  EXPECT_FALSE((*fetched)[2].context_length);
  // Without a show answer the capabilities are empty, so the model is not marked as chat. It still
  // stays in the list, unlike "bge-m3", whose show answer positively names another use.
  EXPECT_FALSE((*fetched)[2].is_chat);
  EXPECT_EQ((*fetched)[2].attributes["capabilities"], json::array());

  // The show request names the model in its body; a name with "embed" is never shown.
  std::vector<std::string> shown;
  // The log is filtered by path because it also receives the request for the tag list. Requests
  // must appear in tag order, and "bge-m3" is among them because its name alone does not rule it
  // out.
  for (const auto& request : ollama.log.all()) {
    if (request.target == "/api/show") {
      EXPECT_EQ(request.method, "POST");
      shown.push_back(json::parse(request.body).at("name").get<std::string>());
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"llama3.2:3b", "bge-m3:latest", "qwen3:8b", "broken:1b"}));
}

TEST_F(ModelLists, LocalServerDownOrFailingGivesAnEmptyListButAMalformedListFails) {
  const ProviderDef& local = *get_provider("ollama");
  auto down = commands::fetch_models(local, std::nullopt);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_TRUE(down->empty());

  OllamaStandIn ollama;
  env.point("ollama", ollama.origin());
  ollama.server.route("/api/tags", [](const ScriptedRequest&, Responder& out) { out.respond(503, {}, "busy"); });
  auto failing = commands::fetch_models(local, std::nullopt);
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->empty());

  OllamaStandIn malformed;
  env.point("ollama", malformed.origin());
  // This body is valid JSON with the wrong type under "models". A server that answers with the
  // wrong shape is reported as an error, where one that does not answer properly gives an empty
  // list.
  malformed.tags_body = R"({"models": "none"})";
  auto broken = commands::fetch_models(local, std::nullopt);
  ASSERT_FALSE(broken);
  // Only a part of the message is matched, leaving its surrounding words free to change.
  EXPECT_NE(broken.error().message.find("expected a sequence"), std::string::npos) << broken.error().message;
}

// --- the Gemini API ----------------------------------------------------------------------------------------------

// Pages of the Gemini list by page token ("" for the first request); each page's "nextPageToken" from `next`.
struct GeminiStandIn {
  TestServer server;
  RequestLog log;
  // Must be set before the first request, since calling an empty std::function throws. It is
  // looked up on each request, so a test can swap it between two fetches.
  std::function<json(const std::string& token)> page;
  GeminiStandIn() {
    server.route("/v1beta/models", [this](const ScriptedRequest& request, Responder& out) {
      log.add(request);
      // Matches only when pageToken is the first query parameter. The 11 is the length of
      // "?pageToken="; all that follows is handed over as the token, still percent-encoded.
      const auto query = request.target.find("?pageToken=");
      respond_json(out, 200, page(query == std::string::npos ? "" : request.target.substr(query + 11)));
    });
  }
};

TEST_F(ModelLists, GeminiListFollowsPageTokensWithTheKeyInItsHeader) {
  GeminiStandIn gemini;
  env.point("gemini", gemini.server.url(""));
  gemini.page = [](const std::string& token) -> json {
    // Only the first of these four entries survives. "models/" leaves an empty id once the prefix
    // is removed, "tunedModels/mine" lacks that prefix, and the last is not an object.
    if (token.empty())
      return {{"models",
               {gemini_entry("gemini-2.5-flash", true, {"generateContent", "createCachedContent"}),
                {{"name", "models/"}},
                {{"name", "tunedModels/mine"}},
                "not an object"}},
              {"nextPageToken", "page/2=="}};
    // The token "page/2==" must arrive as "page%2F2%3D%3D". Sent unencoded, it would reach the
    // empty page below and "embedding-001" would be missing. The empty nextPageToken here ends the
    // paging.
    if (token == "page%2F2%3D%3D")
      return {{"models", {gemini_entry("embedding-001", false, {"embedContent"})}}, {"nextPageToken", ""}};
    return {{"models", json::array()}};
  };
  const ProviderDef& provider = *get_provider("gemini");
  auto fetched = commands::fetch_models(provider, std::string("gm-key"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(ids_of(*fetched), (std::vector<std::string>{"gemini-2.5-flash", "embedding-001"}));
  const auto& flash = (*fetched)[0];
  EXPECT_EQ(flash.display_name, "gemini-2.5-flash (display)");
  EXPECT_EQ(flash.context_length, 1048576u);
  EXPECT_EQ(flash.max_output_tokens, 65536u);
  EXPECT_TRUE(flash.thinking);
  EXPECT_TRUE(flash.is_chat);
  EXPECT_TRUE(flash.caching);
  EXPECT_EQ(flash.attributes.at("version"), "001");
  EXPECT_FALSE((*fetched)[1].is_chat);

  // Two requests prove that the empty token was not followed by a third.
  ASSERT_EQ(gemini.log.size(), 2u);
  for (const auto& request : gemini.log.all()) {
    EXPECT_EQ(request.header("x-goog-api-key"), "gm-key");
    // The key travels in the header on every page, including the later ones, and must not show up
    // in the request target.
    EXPECT_EQ(request.target.find("key="), std::string::npos) << request.target;
  }
}

TEST_F(ModelLists, GeminiPagingStopsOnARepeatedTokenAndAfterThePageBound) {
  GeminiStandIn gemini;
  env.point("gemini", gemini.server.url(""));
  const ProviderDef& provider = *get_provider("gemini");

  // The first request has no token and gives "m-"; the second sends "same" and gives "m-same".
  // That page names "same" again, which ends the loop with both pages' models kept.
  gemini.page = [](const std::string& token) -> json {
    return {{"models", {gemini_entry("m-" + token, false, {"generateContent"})}}, {"nextPageToken", "same"}};
  };
  auto repeated = commands::fetch_models(provider, std::string("k"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(ids_of(*repeated), (std::vector<std::string>{"m-", "m-same"}));

  // Atomic because the handler counts on a server thread while this one waits inside fetch_models.
  std::atomic<int> served{0};
  // The tokens t1, t2, t3 and so on never repeat, so only the page limit can end this fetch.
  // Reaching it counts as success, not as an error.
  gemini.page = [&](const std::string&) -> json {
    const int n = ++served;
    return {{"models", json::array()}, {"nextPageToken", "t" + std::to_string(n)}};
  };
  auto endless = commands::fetch_models(provider, std::string("k"));
  ASSERT_TRUE(endless);
  EXPECT_EQ(served.load(), commands::kMaxGeminiPages);
}

TEST_F(ModelLists, GeminiFailures) {
  TestServer server;
  env.point("gemini", server.url(""));
  server.route("/v1beta/models", [](const ScriptedRequest&, Responder& out) { out.respond(403, {}, "denied"); });
  const ProviderDef& provider = *get_provider("gemini");
  // The route already answers 403, so getting the key message instead shows that a missing key is
  // rejected before the server's answer matters. An empty key counts as missing.
  EXPECT_EQ(commands::fetch_models(provider, std::nullopt).error().message, "Gemini API key required");
  EXPECT_EQ(commands::fetch_models(provider, std::string("")).error().message, "Gemini API key required");
  // The message is built from the status and its reason phrase; the body "denied" does not appear
  // in it.
  EXPECT_EQ(commands::fetch_models(provider, std::string("k")).error().message, "Gemini API error: 403 Forbidden");
  // Unlike the local server, this provider reports a bad answer as an error instead of an empty
  // list.
  server.route("/v1beta/models", [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, "{not json"); });
  EXPECT_FALSE(commands::fetch_models(provider, std::string("k")));
}

// --- OpenAI-compatible lists -------------------------------------------------------------------------------------

struct OpenAiCase {
  // Shown by SCOPED_TRACE when a check fails, as the cases all run inside one test.
  std::string name;
  json answer;
  // The fetched entries' ids, then per entry the fields checked: the whole attributes object of the first entry.
  std::vector<std::string> ids;
  // From here on the fields describe the first entry. An empty optional means that the entry must
  // have no value, not that the check is skipped.
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> display_name;
  bool is_chat;
  json attributes; // null: not checked
};

TEST_F(ModelLists, OpenAiCompatibleEntriesInTheirSeveralShapes) {
  // What an entry that carries little more than an id must yield. Streaming and the system role
  // are assumed present, other features absent, and unknown prices stay as null members instead of
  // being left out.
  const json plain_attributes = {
      {"tools", false},
      {"vision", false},
      {"reasoning", false},
      {"reasoning_effort", false},
      {"streaming", true},
      {"json_mode", false},
      {"system_role", true},
      {"developer_role", false},
      {"pricing",
       {{"input_per_million", nullptr}, {"output_per_million", nullptr}, {"cached_input_per_million", nullptr}}},
      {"max_images", nullptr},
      {"deprecated", false},
      {"deprecated_message", nullptr}};
  json router_attributes = plain_attributes;
  router_attributes["tools"] = true;
  // Prices per token are scaled to a million: the text "0.000003" becomes 3.0 and the number 3e-7
  // becomes 0.3. The comparison has no tolerance, so the conversion must give exactly these
  // values.
  router_attributes["pricing"] = {
      {"input_per_million", 3.0}, {"output_per_million", 15.0}, {"cached_input_per_million", 0.3}};
  json metadata_attributes = plain_attributes;
  metadata_attributes.update(json{{"tools", true},
                                  {"reasoning", true},
                                  {"reasoning_effort", true},
                                  {"streaming", false},
                                  {"developer_role", true},
                                  {"max_images", 4},
                                  {"deprecated", true},
                                  {"deprecated_message", "use v2"}});
  // The two prices come from different places. Input takes 1.25 from the metadata over the entry's
  // own prompt_text_token_price of 2000, while output has no metadata price and uses
  // completion_text_token_price, where 2000 becomes 2.0.
  metadata_attributes["pricing"] = {
      {"input_per_million", 1.25}, {"output_per_million", 2.0}, {"cached_input_per_million", nullptr}};

  // In the nested braces, nlohmann::json turns a list made up entirely of pairs that start with a
  // string into an object, and other lists into an array. Where an array is meant, json::array
  // removes the doubt. For the context length, max_model_len wins over context_length in the
  // router entry, and the metadata limit of 65536 wins over the entry's own 8192.
  const std::vector<OpenAiCase> cases = {
      {"plain list in data",
       {{"object", "list"},
        {"data",
         {{{"id", "gpt-x"}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}},
          {{"id", ""}},
          {{"object", "model"}},
          {{"id", "grok-imagine-video"}},
          {{"id", "sdxl-image-gen"}}}}},
       {"gpt-x", "grok-imagine-video", "sdxl-image-gen"},
       std::nullopt,
       std::nullopt,
       true,
       plain_attributes},
      {"router entry with text prices per token",
       {{"data",
         {{{"id", "vendor/model-a"},
           {"display_name", "Model A"},
           {"context_length", 200000},
           {"max_model_len", 100000},
           {"supports_tools", true},
           {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}, {"input_cache_read", 3e-7}}}}}}},
       {"vendor/model-a"},
       100000,
       "Model A",
       true,
       router_attributes},
      {"bare array with metadata",
       json::array({{{"id", "m-1"},
                     {"type", "embedding"},
                     {"context_length", 8192},
                     {"prompt_text_token_price", 2000},
                     {"metadata",
                      {{"display_name", "Meta Name"},
                       {"description", "From metadata."},
                       {"deprecated", true},
                       {"deprecated_message", "use v2"},
                       {"limits", {{"max_context_length", 65536}, {"max_images", 4}}},
                       {"capabilities",
                        {{"tools", true},
                         {"reasoning", true},
                         {"reasoning_effort", true},
                         {"streaming", false},
                         {"developer_role", true}}},
                       {"pricing", {{"input_per_million", 1.25}}}}},
                     {"completion_text_token_price", 2000}}}),
       {"m-1"},
       65536,
       "Meta Name",
       false,
       metadata_attributes},
      {"router entry named for people",
       {{"data", {{{"id", "vendor/model-b"}, {"name", "Vendor: Model B"}}}}},
       {"vendor/model-b"},
       std::nullopt,
       "Vendor: Model B",
       true,
       plain_attributes},
      {"object without data",
       {{"models", json::array({{{"id", "x"}}})}},
       {},
       std::nullopt,
       std::nullopt,
       true,
       nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and log for each case keep the request count below limited to that case.
    TestServer server;
    RequestLog log;
    server.route("/models", [&](const ScriptedRequest& request, Responder& out) {
      log.add(request);
      respond_json(out, 200, c.answer);
    });
    ProviderDef provider = *get_provider("xai");
    env.point("xai", server.url(""));
    auto fetched = commands::fetch_models(provider, std::string("xai-key"));
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(ids_of(*fetched), c.ids);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.all()[0].header("Authorization"), "Bearer xai-key");
    // The object without "data" ends here: it is a successful fetch of nothing, and front() below
    // needs at least one entry.
    if (fetched->empty())
      continue;
    const auto& first = fetched->front();
    EXPECT_EQ(first.context_length, c.context_length);
    EXPECT_EQ(first.display_name, c.display_name);
    EXPECT_EQ(first.is_chat, c.is_chat);
    EXPECT_FALSE(first.caching);
    // value() throws when called on null, so a case without attributes is possible only if its
    // list is empty and the loop has already moved on.
    EXPECT_EQ(first.thinking, c.attributes.value("reasoning", false));
    if (!c.attributes.is_null()) {
      EXPECT_EQ(first.attributes, c.attributes) << first.attributes.dump();
    }
    // A case with more than one id must have at least three, the second and third being image or
    // video models, because both are indexed here.
    if (c.ids.size() > 1) {
      // Without "type" or "supports_chat", an image or video id is not a chat model.
      EXPECT_FALSE((*fetched)[1].is_chat);
      EXPECT_FALSE((*fetched)[2].is_chat);
    }
  }
}

TEST_F(ModelLists, OpenAiCompatibleFailuresAndTheDefaultPath) {
  TestServer server;
  RequestLog log;
  server.route("/v1/models", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    respond_json(out, 200, json::array({{{"id", "only"}}}));
  });
  // Built by hand with only an id, a key field and a base URL. With no list path of its own, the
  // provider is asked at "/v1/models", whereas "xai" above is asked at "/models".
  ProviderDef provider;
  provider.id = "standin";
  provider.api_key_db_field = "standin_api_key";
  provider.base_url = server.url("");
  auto fetched = commands::fetch_models(provider, std::string("k"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(ids_of(*fetched), std::vector<std::string>{"only"});

  server.route("/v1/models", [](const ScriptedRequest&, Responder& out) { out.respond(401, {}, "no"); });
  EXPECT_EQ(commands::fetch_models(provider, std::string("k")).error().message, "API error: 401 Unauthorized");
  server.route("/v1/models", [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, "[{"); });
  EXPECT_FALSE(commands::fetch_models(provider, std::string("k")));
  // Without a base URL the call returns an error instead of falling back to some default address.
  provider.base_url.reset();
  EXPECT_EQ(commands::fetch_models(provider, std::string("k")).error().message, "No base URL for provider");
}

// --- the merge ---------------------------------------------------------------------------------------------------

FetchedModel fetched_model(std::string id, std::optional<std::string> display_name = std::nullopt,
                           json attributes = json::object()) {
  FetchedModel model;
  model.id = std::move(id);
  model.display_name = std::move(display_name);
  model.attributes = std::move(attributes);
  // Set so that a false value after the merge can only come from an override.
  model.is_chat = true;
  return model;
}

// The check receives the single merged entry, so each case states only the fields that it is
// about.
struct MergeCase {
  std::string name;
  std::string provider;
  FetchedModel fetched;
  std::function<void(const ModelInfo&)> check;
};

TEST(ModelMerge, OneFetchedEntryAgainstRegistryAndOverrides) {
  // The list reports thinking and caching for both Gemini models. The first must keep them; for
  // the image model the override denies both and has to win over the list.
  FetchedModel gemini_thinking = fetched_model("gemini-unlisted-9");
  gemini_thinking.thinking = true;
  gemini_thinking.caching = true;
  FetchedModel gemini_image = fetched_model("gemini-2.5-flash-image");
  gemini_image.thinking = true;
  gemini_image.caching = true;
  // Uses the attribute names that the local server's fetch produces, has_tools and has_thinking,
  // which differ from the tools and reasoning of the OpenAI-compatible lists.
  FetchedModel local = fetched_model("tiny:1b", "tiny:1b", {{"has_tools", true}, {"has_thinking", true}});
  local.context_length = 4096;

  const std::vector<MergeCase> cases = {
      {"keyed provider, free in the name in any case", "xai",
       fetched_model("some-model", "Some FrEe Model", {{"pricing", {{"input_per_million", 1.0}}}}),
       [](const ModelInfo& m) {
         EXPECT_EQ(m.id, "xai/some-model");
         // "FrEe" in the display name outranks the listed input price of 1.0.
         EXPECT_EQ(m.pricing, ModelPricing::free());
         EXPECT_EQ(m.pricing_source, PricingSource::Free);
       }},
      {"keyed provider, neither free nor gemma", "xai", fetched_model("some-model", "Plain Model"),
       [](const ModelInfo& m) {
         EXPECT_EQ(m.pricing, ModelPricing::estimated());
         EXPECT_EQ(m.pricing_source, PricingSource::Estimated);
       }},
      {"keyed provider, list prices and reasoning flags", "xai",
       fetched_model("some-model", "Plain",
                     {{"reasoning", true},
                      {"tools", true},
                      {"developer_role", true},
                      {"max_images", 2},
                      {"pricing", {{"input_per_million", 2.0}, {"output_per_million", 8.0}}}}),
       [](const ModelInfo& m) {
         // A reasoning flag from the list gives only Basic, while the catalog's override below
         // raises its model to Full.
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::Basic);
         EXPECT_TRUE(m.capabilities.tools);
         EXPECT_TRUE(m.capabilities.developer_role);
         EXPECT_EQ(m.max_images, 2u);
         EXPECT_EQ(m.pricing_source, PricingSource::Api);
         EXPECT_EQ(m.pricing.input_per_million, 2.0);
         EXPECT_EQ(m.pricing.output_per_million, 8.0);
         // A cached price missing from the list becomes zero once the other prices are taken from
         // it, not the estimated one.
         EXPECT_EQ(m.pricing.cached_input_per_million, 0.0);
       }},
      {"override under its own key sets thinking and levels", "xai", fetched_model("grok-4.3"),
       [](const ModelInfo& m) {
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::Full);
         EXPECT_EQ(m.capabilities.supported_thinking_levels,
                   (std::vector<ThinkingLevel>{ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium,
                                               ThinkingLevel::High}));
         // The fetched entry has no attributes at all, so this comes from the override alone.
         EXPECT_TRUE(m.capabilities.reasoning_effort);
       }},
      {"override that says the model takes no chat", "xai", fetched_model("grok-imagine-image"),
       [](const ModelInfo& m) { EXPECT_FALSE(m.is_chat); }},
      {"registry fills a missing display name by the id's last segment", "together", fetched_model("zai/glm-5"),
       [](const ModelInfo& m) {
         // "zai/glm-5" is matched through its last segment, "glm-5". The name is filled in because
         // the fetched entry had none.
         EXPECT_EQ(m.display_name, "GLM 5");
         EXPECT_EQ(m.max_context_length, 1000000u);
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::Full);
         EXPECT_FALSE(m.description.empty());
       }},
      {"a display name other than the id stays", "together", fetched_model("glm-5", "My GLM"),
       [](const ModelInfo& m) { EXPECT_EQ(m.display_name, "My GLM"); }},
      {"Gemini model reported thinking", "gemini", gemini_thinking,
       [](const ModelInfo& m) {
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::Full);
         EXPECT_TRUE(m.capabilities.caching);
       }},
      {"Gemini override states no thinking and no caching", "gemini", gemini_image,
       [](const ModelInfo& m) {
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::None);
         EXPECT_FALSE(m.capabilities.caching);
         EXPECT_TRUE(m.capabilities.image_generation);
         EXPECT_EQ(m.display_name, "Gemini 2.5 Flash Image");
       }},
      {"local server model", "ollama", local,
       [](const ModelInfo& m) {
         EXPECT_EQ(m.id, "ollama/tiny:1b");
         EXPECT_TRUE(m.capabilities.tools);
         EXPECT_FALSE(m.capabilities.vision);
         EXPECT_EQ(m.capabilities.thinking, ThinkingMode::Basic);
         // Streaming and the system role are set although the fetched attributes mention neither.
         EXPECT_TRUE(m.capabilities.streaming);
         EXPECT_TRUE(m.capabilities.system_role);
         EXPECT_EQ(m.pricing_source, PricingSource::Free);
         EXPECT_EQ(m.max_context_length, 4096u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = commands::merge_models(*get_provider(c.provider), {c.fetched});
    // A merge of one entry returns one entry, even for providers with a larger catalog. Adding the
    // catalog's other models is a separate step, tested through get_models below.
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].provider, c.provider);
    c.check(merged[0]);
  }
}

// --- the commands ------------------------------------------------------------------------------------------------

// An OpenAI-compatible stand-in answering "/models" with `ids`.
struct ListStandIn {
  TestServer server;
  RequestLog log;
  explicit ListStandIn(std::vector<std::string> ids) {
    // The ids are copied into the handler because the constructor's parameter is gone by the time
    // a request arrives; this is captured for the log.
    server.route("/models", [this, ids](const ScriptedRequest& request, Responder& out) {
      log.add(request);
      json data = json::array();
      for (const auto& id : ids)
        data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "standin"}});
      respond_json(out, 200, {{"object", "list"}, {"data", data}});
    });
  }
};

TEST_F(ModelLists, GetModelsAddsCatalogModelsTheListLacks) {
  ListStandIn list({"GLM-5", "tencent/Hy3", "brand-new"});
  env.point("commandcode", list.server.url(""));
  // The key must be stored before the call, since without one the provider is not asked at all.
  store_key(t, "commandcode", "cc-key");
  auto models = commands::get_models(t.app, "commandcode");
  ASSERT_TRUE(models) << models.error().message;
  const auto ids = ids_of(*models);
  ASSERT_GE(ids.size(), 3u);
  // Listed models come first, in the server's order and spelling.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"commandcode/GLM-5", "commandcode/tencent/Hy3", "commandcode/brand-new"}));
  // Listed once with its override applied; a three-segment override sharing the last segment is not added.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "commandcode/tencent/Hy3"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "commandcode/zai-org/GLM-5"), 0);
  // Every other catalog model of the provider follows.
  const auto static_only = commands::get_static_only_models(*get_provider("commandcode"));
  // Two catalog models are left out: "tencent/Hy3", which is listed under the same id, and
  // "zai-org/GLM-5", which shares its last segment with the listed "GLM-5". With ten catalog
  // models, for example, the result has 3 + 10 - 2 = 11 entries.
  EXPECT_EQ(ids.size(), 3 + static_only.size() - 2);
  // Its last segment is "GLM-5.1", so the listed "GLM-5" does not displace it.
  EXPECT_TRUE(find_model(*models, "commandcode/zai-org/GLM-5.1"));
}

TEST_F(ModelLists, GetModelsWithoutAKeySendsNothingAndLeavesTheCache) {
  OllamaStandIn ollama;
  env.point("ollama", ollama.origin());
  ollama.tags = {"cache-probe:1b"};
  ollama.shown["cache-probe:1b"] = ollama_show({"completion"}, {{"llama.context_length", 12345}});
  // This call is what fills the model cache. The length 12345 then serves as a marker that shows
  // whether later calls left the entry alone.
  ASSERT_TRUE(commands::get_models(t.app, "ollama"));
  EXPECT_EQ(get_cached_max_context("ollama/cache-probe:1b"), 12345u);

  ListStandIn list({"should-not-be-asked"});
  env.point("xai", list.server.url(""));
  auto keyless = commands::get_models(t.app, "xai");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(ids_of(*keyless), ids_of(commands::get_static_only_models(*get_provider("xai"))));
  EXPECT_EQ(list.log.size(), 0u);
  EXPECT_EQ(get_cached_max_context("ollama/cache-probe:1b"), 12345u);

  // The local server going down replaces its cached models with what the call answered.
  env.point("ollama", testing::kDeadOrigin);
  auto down = commands::get_models(t.app, "ollama");
  // The local provider needs no key, so its failed request still counts as an answer: the result
  // is the catalog's models, and the marker entry disappears from the cache.
  ASSERT_TRUE(down);
  EXPECT_EQ(ids_of(*down), ids_of(commands::get_static_only_models(*get_provider("ollama"))));
  EXPECT_FALSE(get_cached_max_context("ollama/cache-probe:1b"));
}

TEST_F(ModelLists, GetModelsFailures) {
  EXPECT_EQ(commands::get_models(t.app, "no-such-provider").error().message, "Unknown provider: no-such-provider");
  // The directory has to exist first, as std::ofstream does not create one. The temporary stream
  // closes at the end of its statement, so the file is complete before get_models reads it.
  std::filesystem::create_directories(t.settings());
  std::ofstream(t.settings() / "credentials.enc", std::ios::binary) << "not an encrypted record";
  auto unreadable = commands::get_models(t.app, "xai");
  ASSERT_FALSE(unreadable);
  // Only the start is fixed; the rest of the message depends on what reading the file reported.
  EXPECT_TRUE(unreadable.error().message.starts_with("Failed to get API key: ")) << unreadable.error().message;
  // The list of every provider reads such a key as missing.
  EXPECT_EQ(ids_of(commands::get_models_for_provider(t.app, *get_provider("xai"))),
            ids_of(commands::get_static_only_models(*get_provider("xai"))));
}

TEST_F(ModelLists, AllModelsAskTheProvidersAtOnceAndKeepCatalogOrder) {
  // Each stand-in holds its answer until the other has been asked too: asked one after the other, the first would
  // wait out its limit and report that it never saw the second.
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by the mutex, like saw_both, because the two handlers change them from different
  // server threads.
  int asked = 0;
  std::map<std::string, bool> saw_both;
  auto meeting_route = [&](std::string name, std::vector<std::string> ids) {
    // name and ids are copied because they are parameters that end when this outer lambda returns.
    // The counter, mutex and map are captured by reference, as both handlers must share them.
    return [&, name, ids](const ScriptedRequest&, Responder& out) {
      {
        std::unique_lock lock(mutex);
        ++asked;
        arrived.notify_all();
        // Waiting releases the lock, which lets the second handler in to raise the count to 2 and
        // wake the first. The stored value is the predicate's result, so it is false only if 8
        // seconds pass without a second request.
        saw_both[name] = arrived.wait_for(lock, std::chrono::seconds(8), [&] { return asked >= 2; });
      }
      json data = json::array();
      for (const auto& id : ids)
        data.push_back({{"id", id}});
      respond_json(out, 200, {{"data", data}});
    };
  };
  // Declared after the mutex, condition variable and map that their handlers use, so both servers
  // are destroyed before that shared state.
  TestServer xai;
  TestServer together;
  xai.route("/models", meeting_route("xai", {"grok-live"}));
  together.route("/models", meeting_route("together", {"together-live"}));
  env.point("xai", xai.url(""));
  env.point("together", together.url(""));
  store_key(t, "xai", "x");
  store_key(t, "together", "t");
  // A keyed provider whose list fails still contributes its catalog models.
  store_key(t, "fireworks", "f");

  const auto models = commands::get_all_models(t.app);
  // Indexing a name that was never stored inserts false, so a provider that was not asked at all
  // fails here too.
  EXPECT_TRUE(saw_both["xai"]);
  EXPECT_TRUE(saw_both["together"]);

  std::vector<std::string> expected;
  // The expected list follows provider_list, whichever answer arrives first. Within a provider the
  // live model precedes the catalog's, and none of the catalog models drops out, since neither
  // live id matches one.
  for (const auto& provider : provider_list()) {
    if (provider.id == "xai")
      expected.push_back("xai/grok-live");
    if (provider.id == "together")
      expected.push_back("together/together-live");
    for (const auto& model : commands::get_static_only_models(provider))
      expected.push_back(model.id);
  }
  EXPECT_EQ(ids_of(models), expected);
}

// --- number readers ----------------------------------------------------------------------------------------------

TEST(JsonNumbers, FirstNumberUnderAlternativeKeys) {
  struct Case {
    json value;
    std::vector<std::string_view> keys;
    double expected;
  };
  // The order of the keys decides, not the order in the document, so "cost" before "usage.cost"
  // gives 7. A dotted key reaches one level down or matches a member literally named "a.b", but
  // "a.b.c" finds nothing. Text such as "0.5" is not read as a number, and when no key matches the
  // result is 0.0.
  const std::vector<Case> cases = {
      {{{"usage", {{"cost", 0.25}}}, {"cost", 9}}, {"usage.cost", "cost"}, 0.25},
      {{{"cost", "0.5"}}, {"usage.cost", "cost"}, 0.0},
      {{{"cost", 7}, {"usage", {{"cost", 1}}}}, {"cost", "usage.cost"}, 7.0},
      {{{"a.b", 3}}, {"a.b"}, 3.0},
      {{{"a", {{"b", {{"c", 2}}}}}}, {"a.b.c"}, 0.0},
      {{{"a", 1}}, {"x", "a"}, 1.0},
      {json::array({1}), {"0"}, 0.0},
      {{{"tokens", -4}}, {"tokens"}, -4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    double got = 0;
    // The call takes its keys as a braced list of fixed length, so each length needs its own
    // branch. A case must have one or two keys: a third would be ignored, and an empty list would
    // be indexed out of range.
    switch (c.keys.size()) {
    case 1:
      got = commands::first_json_number(c.value, {c.keys[0]});
      break;
    default:
      got = commands::first_json_number(c.value, {c.keys[0], c.keys[1]});
      break;
    }
    EXPECT_EQ(got, c.expected);
  }
  // Unlike the reader above, this one accepts numbers written as text and returns no value instead
  // of zero on failure. The whole text must be the number, so a leading space or a trailing "x"
  // rejects it, while a sign or an exponent is accepted.
  const std::vector<std::pair<json, std::optional<double>>> texts = {
      {json(3), 3.0},           {json("0.000003"), 0.000003}, {json("+2.5"), 2.5},
      {json("-1e3"), -1000.0},  {json(" 1"), std::nullopt},   {json("1x"), std::nullopt},
      {json(""), std::nullopt}, {json(true), std::nullopt},
  };
  for (const auto& [value, expected] : texts)
    EXPECT_EQ(commands::as_f64_or_string(value), expected) << value.dump();
}

} // namespace
} // namespace morvane::providers
