/*
 * Checks how the credential getters and setters treat the encrypted credentials.enc: when it is
 * missing, when one field changes among others, when it cannot be opened or parsed, and when many
 * threads write at once. The tests go through the same functions the settings use, on a temporary
 * application of their own. Where a starting state is needed that the setters do not produce, the
 * file is written beneath them, either sealed through the store or as raw bytes.
 */
#include <thread>

#include <gtest/gtest.h>

#include "settings/credentials.hpp"
#include "settings/crypto.hpp"
#include "settings/store.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"

namespace morvane::user_settings {
namespace {

using test_support::read_file;
using test_support::TempApp;
using test_support::write_file;

TEST(Credentials, WithoutAFileNothingIsSetAndNothingIsCreated) {
  TempApp t;
  // A missing file is a success with nothing in it, not an error, so the results can be
  // dereferenced. The last check makes sure that reading did not create the file.
  EXPECT_EQ(*credentials::get_provider_key(t.app, "gemini"), std::nullopt);
  EXPECT_FALSE(*credentials::has_provider_key(t.app, "gemini"));
  EXPECT_EQ(*credentials::get_weather_key(t.app), std::nullopt);
  EXPECT_EQ(*credentials::get_email(t.app), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "credentials.enc"));
}

TEST(Credentials, SettersChangeOneFieldAndCarryTheRest) {
  TempApp t;
  Credentials seeded;
  seeded.user_email = "me@example.org";
  seeded.workspace_credentials["prod"] = WorkspaceCredentials{"phrase", std::nullopt};
  seeded.provider_api_keys["blank"] = ""; // as another program may have written it
  // Written through the store because set_provider_key removes an entry when given an empty key,
  // and so could not leave the blank one behind.
  ASSERT_TRUE(store::write_encrypted_file(t.app, "credentials.enc", seeded));

  ASSERT_TRUE(credentials::set_provider_key(t.app, "gemini", " key with blanks "));
  ASSERT_TRUE(credentials::set_provider_key(t.app, "openai", "k2"));
  // An empty value clears the field: openai goes from "k2" to no entry. Clearing never-set, which
  // has no entry, succeeds as well.
  ASSERT_TRUE(credentials::set_provider_key(t.app, "openai", ""));
  ASSERT_TRUE(credentials::set_provider_key(t.app, "never-set", ""));
  ASSERT_TRUE(credentials::set_weather_key(t.app, "w"));
  ASSERT_TRUE(credentials::set_weather_key(t.app, ""));

  EXPECT_EQ(*credentials::get_provider_key(t.app, "gemini"), " key with blanks ");
  EXPECT_EQ(*credentials::get_provider_key(t.app, "openai"), std::nullopt);
  // The getter answers a stored blank as it is, while has_provider_key counts it as not set.
  EXPECT_EQ(*credentials::get_provider_key(t.app, "blank"), "");
  EXPECT_FALSE(*credentials::has_provider_key(t.app, "blank"));
  EXPECT_TRUE(*credentials::has_provider_key(t.app, "gemini"));
  EXPECT_EQ(*credentials::get_weather_key(t.app), std::nullopt);

  auto all = credentials::load(t.app);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->user_email, "me@example.org");
  // Six setter calls have rewritten the file by now, and the fields they did not name are still as
  // seeded.
  EXPECT_EQ(all->workspace_credentials, seeded.workspace_credentials);

  ASSERT_TRUE(credentials::set_email(t.app, ""));
  EXPECT_EQ(*credentials::get_email(t.app), std::nullopt);
}

TEST(Credentials, AnUnreadableFileFailsEveryOperationAndIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_start;
  };
  // Each case gets a step further. 27 bytes are one short of the 28 that sealing adds, 64 bytes
  // are long enough but do not decrypt, and the last two decrypt but hold no JSON, or a null where
  // a map is expected.
  const std::vector<Case> cases = {
      {"too short", std::string(27, 'x'), "Encrypted data too short"},
      {"another machine's key", std::string(64, 'x'), "Decryption failed: "},
      {"sealed non-JSON", *crypto::encrypt_bytes("not json"), "Failed to parse decrypted credentials.enc: "},
      {"sealed null map", *crypto::encrypt_bytes(R"({"provider_api_keys":null})"),
       "Failed to parse decrypted credentials.enc: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempApp t;
    const auto file = t.settings() / "credentials.enc";
    write_file(file, c.bytes);
    std::vector<std::string> errors;
    // Generic because the results carry different value types. A success is noted as "ok", which
    // matches no expected start and so fails the check below.
    auto note = [&](const auto& result) { errors.push_back(result ? std::string("ok") : result.error().message); };
    note(credentials::load(t.app));
    note(credentials::get_provider_key(t.app, "gemini"));
    note(credentials::has_provider_key(t.app, "gemini"));
    note(credentials::get_weather_key(t.app));
    note(credentials::get_email(t.app));
    note(credentials::set_provider_key(t.app, "gemini", "k"));
    note(credentials::set_weather_key(t.app, "w"));
    note(credentials::set_email(t.app, "e"));
    for (const auto& error : errors)
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // The three setters must fail before they write, otherwise a file sealed under another key
    // would be lost.
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

TEST(Credentials, ConcurrentSettersLoseNothing) {
  TempApp t;
  constexpr int kWriters = 50;
  std::vector<std::thread> threads;
  // Each thread sets a key of its own, with i copied into it. If two setters worked from the same
  // old content, one key would be missing and the count would fall below 50.
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(credentials::set_provider_key(t.app, "p" + std::to_string(i), "k" + std::to_string(i)));
    });
  for (auto& thread : threads)
    thread.join();
  auto all = credentials::load(t.app);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->provider_api_keys.size(), static_cast<std::size_t>(kWriters));
}

} // namespace
} // namespace morvane::user_settings
