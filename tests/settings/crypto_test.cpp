/*
 * Checks the sealing of settings from three sides: encrypt_bytes and decrypt_bytes against each
 * other, decrypt_bytes against damaged or shortened input, and the credential file against a
 * separate Python program that opens and seals it. The key depends on a salt from the environment,
 * so the tests that choose a salt set it through ScopedEnv for the length of a block, and sealed
 * bytes open only under the salt they were sealed with.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "settings/credentials.hpp"
#include "settings/crypto.hpp"
#include "settings/store.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::user_settings {
namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempApp;
using test_support::write_file;

TEST(Crypto, RoundTripsAndUsesFreshNonces) {
  // Empty, one byte, and 5000 bytes that are not valid UTF-8: the input has to be treated as
  // bytes, not as text.
  for (std::string plain : {std::string(), std::string("x"), std::string(5000, '\xfe')}) {
    auto sealed = crypto::encrypt_bytes(plain);
    ASSERT_TRUE(sealed);
    // Sealing adds 28 bytes, the first 12 of them the nonce, so the empty text gives 28 bytes and
    // "x" gives 29.
    EXPECT_EQ(sealed->size(), plain.size() + 28);
    auto opened = crypto::decrypt_bytes(*sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  auto a = crypto::encrypt_bytes("same");
  auto b = crypto::encrypt_bytes("same");
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(a->substr(12), b->substr(12));
}

TEST(Crypto, EveryFlippedBitAndEveryShortInputFailsCleanly) {
  auto sealed = crypto::encrypt_bytes(R"({"provider_api_keys":{}})");
  ASSERT_TRUE(sealed);
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    std::string damaged = *sealed;
    // bit / 8 picks the byte and bit % 8 the bit within it: bit 13 is bit 5 of byte 1.
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    auto opened = crypto::decrypt_bytes(damaged);
    ASSERT_FALSE(opened) << "bit " << bit;
    // The length is unchanged, so the error has to come from decrypting and not from the size
    // check.
    ASSERT_EQ(opened.error().message.rfind("Decryption failed: ", 0), 0u);
  }
  // 27 is the longest input refused for its length alone.
  for (std::size_t size : {0u, 1u, 12u, 27u}) {
    auto opened = crypto::decrypt_bytes(sealed->substr(0, size));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Encrypted data too short");
  }
  // 28 bytes is long enough to try, and then fails on the tag.
  auto opened = crypto::decrypt_bytes(sealed->substr(0, 28));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind("Decryption failed: ", 0), 0u);
}

TEST(Crypto, SaltComesFromTheEnvironmentWithTheBuiltInDefault) {
  // The salt is part of the key, so a different default would leave files sealed under the old one
  // unreadable.
  EXPECT_EQ(crypto::kDefaultSalt.size(), 42u);
  std::string sealed;
  {
    ScopedEnv unset("MORVANE_CREDENTIALS_SALT", nullptr);
    EXPECT_EQ(crypto::settings_salt(), crypto::kDefaultSalt);
    sealed = *crypto::encrypt_bytes("secret");
  }
  {
    // Setting the variable to the default's own text gives the same key as leaving it unset.
    ScopedEnv same("MORVANE_CREDENTIALS_SALT", std::string(crypto::kDefaultSalt).c_str());
    EXPECT_EQ(*crypto::decrypt_bytes(sealed), "secret");
  }
  {
    ScopedEnv other("MORVANE_CREDENTIALS_SALT", "another-salt");
    EXPECT_FALSE(crypto::decrypt_bytes(sealed));
  }
}

// Runs the independent implementation; answers its standard output, or nullopt when it failed.
std::optional<std::string> run_python(const std::string& arguments) {
  // The arguments reach the shell as they are, so callers put quotes around paths and JSON.
  const std::string command = std::string("/usr/bin/python3 ") + morvane::test_support::kTestFixtures +
                              "/settings/credentials_seal.py " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return std::nullopt;
  std::string out;
  char buffer[4096];
  // fread answers 0 at the end of the output, which ends the loop; appending n bytes keeps null
  // bytes as well.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  // pclose waits for the program and answers its status, so output from a failed run is dropped.
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

TEST(Crypto, AnIndependentImplementationReadsAndWritesOurCredentialFile) {
  TempApp t;
  ScopedEnv salt("MORVANE_CREDENTIALS_SALT", "test-salt-for-independent-check");
  ASSERT_TRUE(credentials::set_provider_key(t.app, "gemini", "key-\xc3\xa9"));
  ASSERT_TRUE(credentials::set_email(t.app, "me@example.org"));
  const auto file = (t.settings() / "credentials.enc").string();

  auto opened = run_python("open '" + file + "' test-salt-for-independent-check");
  ASSERT_TRUE(opened) << "python3-cryptography could not open the file";
  // Compared byte for byte: the order of the fields, the null for the unset weather key and the
  // unescaped two-byte character all belong to the format.
  EXPECT_EQ(*opened, "{\"provider_api_keys\":{\"gemini\":\"key-\xc3\xa9\"},\"weather_api_key\":null,"
                     "\"user_email\":\"me@example.org\",\"workspace_credentials\":{}}");
  // The wrong salt is refused by the independent side too: the salt really is part of the key.
  EXPECT_FALSE(run_python("open '" + file + "' other-salt"));

  // The JSON leaves out provider_api_keys and user_email. load has to accept that and answer an
  // empty map for the keys.
  ASSERT_TRUE(run_python("seal '" + file +
                         "' test-salt-for-independent-check '{\"weather_api_key\":\"w\",\"workspace_credentials\":"
                         "{\"ws\":{\"password\":\"p\"}}}'"));
  auto loaded = credentials::load(t.app);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->weather_api_key, "w");
  EXPECT_EQ(loaded->workspace_credentials.at("ws").password, "p");
  EXPECT_TRUE(loaded->provider_api_keys.empty());
}

} // namespace
} // namespace morvane::user_settings
