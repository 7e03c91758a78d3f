// Provider keys through the real encrypted credential file, the change event, and the provider list's key state.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/api_keys.hpp"
#include "providers/provider_commands.hpp"
#include "support/captured_log.hpp"
#include "support/temp_app.hpp"

namespace morvane::providers {
namespace {

using test_support::CapturedLog;
using test_support::TempApp;

// Every event emitted, as "name payload".
struct Events {
  std::vector<std::string> seen;
  // The returned function keeps a pointer to this object, so the object must outlive every call
  // made through it.
  api_keys::EmitEvent emitter() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      // A string payload is dumped with its quotes, so an event reads as provider-api-key-changed
      // "gemini".
      seen.push_back(std::string(name) + " " + payload.dump());
    };
  }
};

// The credential file holding bytes that do not decrypt.
void break_credentials(const TempApp& t) {
  // The folder is made here because the file is written directly, without a stored key having
  // created it first.
  std::filesystem::create_directories(t.settings());
  std::ofstream(t.settings() / "credentials.enc", std::ios::binary) << "not an encrypted record";
}

TEST(ApiKeys, CatalogChecks) {
  TempApp t;
  Events events;
  struct Case {
    std::string provider, failure;
  };
  // "ollama" is known but takes no key, so it gets a message of its own. "Gemini" differs from the
  // real id only in its capital letter and is still unknown, so ids are matched by exact case.
  for (const Case& c : std::vector<Case>{{"ollama", "Provider 'ollama' does not use an API key"},
                                         {"Gemini", "Unknown provider: Gemini"},
                                         {"nobody", "Unknown provider: nobody"}}) {
    auto read = api_keys::get_provider_api_key(t.app, c.provider);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.failure);
    auto set = api_keys::set_provider_api_key(t.app, events.emitter(), c.provider, "secret-1");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.failure);
  }
  // A refused change leaves no trace: no event was sent and no credential file was created.
  EXPECT_TRUE(events.seen.empty());
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "credentials.enc"));
}

TEST(ApiKeys, SetReadRemoveWithEvents) {
  TempApp t;
  Events events;
  // The captured log is one shared instance, so it is cleared to make the scan at the end cover
  // this test's lines only.
  CapturedLog::instance().clear();
  // The general reader reports a missing key as a success holding nothing, while the Gemini reader
  // below turns the same state into an error.
  EXPECT_EQ(*api_keys::get_provider_api_key(t.app, "gemini"), std::nullopt);
  auto missing = api_keys::get_gemini_api_key(t.app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "API Key not found");

  ASSERT_TRUE(api_keys::set_provider_api_key(t.app, events.emitter(), "gemini", " sk-gem-secret "));
  // The spaces around the key come back too: it is stored exactly as given, without trimming.
  EXPECT_EQ(*api_keys::get_provider_api_key(t.app, "gemini"), " sk-gem-secret ");
  EXPECT_EQ(*api_keys::get_gemini_api_key(t.app), " sk-gem-secret ");

  // Two providers naming the same key field keep separate keys.
  ASSERT_TRUE(api_keys::set_provider_api_key(t.app, events.emitter(), "opencode-go", "sk-go-secret"));
  ASSERT_TRUE(api_keys::set_provider_api_key(t.app, events.emitter(), "opencode-zen", "sk-zen-secret"));
  EXPECT_EQ(*api_keys::get_provider_api_key(t.app, "opencode-go"), "sk-go-secret");
  EXPECT_EQ(*api_keys::get_provider_api_key(t.app, "opencode-zen"), "sk-zen-secret");

  // An empty key removes the stored one.
  ASSERT_TRUE(api_keys::set_provider_api_key(t.app, events.emitter(), "gemini", ""));
  EXPECT_EQ(*api_keys::get_provider_api_key(t.app, "gemini"), std::nullopt);

  // Four changes give four events in call order, and the reads between them give none. Removing a
  // key sends the same event as setting one, and the payload names only the provider.
  EXPECT_EQ(events.seen, (std::vector<std::string>{
                             "provider-api-key-changed \"gemini\"", "provider-api-key-changed \"opencode-go\"",
                             "provider-api-key-changed \"opencode-zen\"", "provider-api-key-changed \"gemini\""}));
  // Every key used in this test contains the word "secret", so one search covers them all.
  for (const std::string& line : CapturedLog::instance().lines())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  // The file on disk does not hold the keys in the clear.
  std::ifstream file(t.settings() / "credentials.enc", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The search uses a key that is still stored at this point. The Gemini key has been removed, so
  // its absence would show nothing.
  EXPECT_EQ(bytes.find("sk-go-secret"), std::string::npos);
}

TEST(ApiKeys, UnreadableCredentialFile) {
  TempApp t;
  Events events;
  break_credentials(t);
  auto read = api_keys::get_provider_api_key(t.app, "xai");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().message.empty());
  // The Gemini reader gives the same message for an unreadable file as for a missing key, unlike
  // the general reader, which fails with an error of its own.
  EXPECT_EQ(api_keys::get_gemini_api_key(t.app).error().message, "API Key not found");

  // A change must fail here and not start a new file, since that would wipe out every key in the
  // old one. The checks below confirm that the bytes are the same, that no event went out, and
  // that the error does not repeat the key.
  auto set = api_keys::set_provider_api_key(t.app, events.emitter(), "xai", "sk-xai-secret");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message.find("sk-xai-secret"), std::string::npos);
  EXPECT_TRUE(events.seen.empty());
  std::ifstream file(t.settings() / "credentials.enc", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "not an encrypted record");
}

TEST(GetProviders, KeyStateAndListing) {
  TempApp t;
  // No event function is passed: a change may be made without a listener.
  ASSERT_TRUE(api_keys::set_provider_api_key(t.app, nullptr, "xai", "sk-xai"));
  auto listed = commands::get_providers(t.app);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 12u);
  std::vector<std::string> keyed;
  for (const ProviderInfo& p : *listed) {
    if (p.has_api_key)
      keyed.push_back(p.id);
  }
  // "ollama" counts as having a key although none was stored, because it needs none. The ids come
  // in the listing's order, not the order in which keys were set.
  EXPECT_EQ(keyed, (std::vector<std::string>{"ollama", "xai"}));
  // This and the other positions used below are fixed places in the listing, so adding or moving a
  // provider shifts them along with the count of 12.
  const ProviderInfo& ollama = listed->at(5);
  EXPECT_EQ(ollama.id, "ollama");
  EXPECT_FALSE(ollama.requires_api_key);
  const ProviderInfo& openai = listed->at(6);
  EXPECT_EQ(openai.kind, "openai_responses");
  EXPECT_TRUE(openai.requires_api_key);
  ASSERT_EQ(openai.supported_service_tiers.size(), 3u);
  EXPECT_EQ(openai.supported_service_tiers[1], (ServiceTierInfo{"flex", "Flex", "Cost-efficient, variable latency"}));
  EXPECT_EQ(listed->at(2).kind, "gemini");

  // An unreadable credential file leaves only the keyless provider with a key.
  break_credentials(t);
  // The listing still succeeds. The unreadable file costs "xai" its key state but does not hide
  // any provider.
  auto broken = commands::get_providers(t.app);
  ASSERT_TRUE(broken);
  for (const ProviderInfo& p : *broken)
    EXPECT_EQ(p.has_api_key, p.id == "ollama") << p.id;
}

} // namespace
} // namespace morvane::providers
