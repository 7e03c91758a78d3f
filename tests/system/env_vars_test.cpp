// .env values: the secret rule, the masking (never inside a character), the line rule, URL passwords, and the
// file reads through both executors.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "both_ways.hpp"
#include "support/files.hpp"
#include "system/env_vars.hpp"

namespace {

namespace sys = morvane::commands::system;
using morvane::test_support::write_file;

TEST(EnvSecrets, NamesAndMasks) {
  for (const char* name :
       {"API_KEY", "MONKEY_COUNT", "GITHUB_TOKEN", "DB_PASSWD", "OAUTH_URL", "Credentials", "ÅPWD", "export TOKEN"})
    EXPECT_TRUE(sys::is_secret_key(name)) << name;
  for (const char* name : {"DATABASE_URL", "PORT", "", "PASS_WORD"})
    EXPECT_FALSE(sys::is_secret_key(name)) << name;

  const std::vector<std::pair<std::string, std::string>> masks{
      {"", "****"},
      {"abcd", "****"},
      {"abcde", "ab...de"},
      {"abcdef", "ab...ef"},
      {"sk-123456789", "sk...89"},
      // Cuts at bytes 2 and length - 2 moved to character boundaries: never a split character.
      {"éabcé", "é...é"},
      {"aéééb", "a...b"},
      {"日本語テキスト", "..."},
      {"é日", "é..."},
  };
  for (const auto& [value, masked] : masks)
    EXPECT_EQ(sys::mask_value(value), masked) << value;

  const std::vector<std::pair<std::string, std::optional<std::string>>> urls{
      {"postgres://app:s3cret@db:5432/main", "postgres://app:****@db:5432/main"},
      {"redis://:pw@cache,postgres://u:p@h/x?y=1", "redis://:****@cache,postgres://u:****@h/x?y=1"},
      {"https://user@host/path", std::nullopt},
      {"https://host/a:b@c", std::nullopt},
      {"plain", std::nullopt},
      {"mysql://u:@host", std::nullopt},
  };
  for (const auto& [value, masked] : urls)
    EXPECT_EQ(sys::mask_url_password(value), masked) << value;
}

TEST(EnvSecrets, LineRule) {
  const std::string text = "# comment\n"
                           "   # indented comment\n"
                           "  \n"
                           "A=1\r\n"
                           "export TOKEN = 'abc'\n"
                           "B=\"'both'\"\n"
                           "C='\"kept\"'\n"
                           "D=\"open\n"
                           "E=1 # note\n"
                           "no equals here\n"
                           "=x\n"
                           "F=a=b\n"
                           "A=2";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"A", "1"},    {"export TOKEN", "abc"}, {"B", "both"}, {"C", "\"kept\""},
      {"D", "open"}, {"E", "1 # note"},       {"", "x"},     {"F", "a=b"},
      {"A", "2"},
  };
  EXPECT_EQ(sys::parse_env_lines(text), expected);
}

class EnvFiles : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(EnvFiles);

TEST_P(EnvFiles, TheFolderFileThroughTheExecutor) {
  write_file(at("app/.env"), "API_KEY=sk-live-123456\nDATABASE_URL=postgres://u:hunter2@db/app\n"
                             "PORT=8080\nA=1\nA=2\n");
  const std::string ws = root().string();

  auto found = sys::get_env_var(sys::GetEnvVarArgs{"api_key", "app"}, *executor);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, (sys::EnvVariable{"API_KEY", "sk...56", true}));
  auto url = sys::get_env_var(sys::GetEnvVarArgs{"DATABASE_URL", "app/"}, *executor);
  EXPECT_EQ(*url, (sys::EnvVariable{"DATABASE_URL", "postgres://u:****@db/app", false}));
  EXPECT_EQ(sys::get_env_var(sys::GetEnvVarArgs{"a", ws + "/app"}, *executor)->value, "1");
  EXPECT_EQ(sys::get_env_var(sys::GetEnvVarArgs{" PORT", "app"}, *executor).error().message,
            "Environment variable ' PORT' not found in .env file");

  auto listed = sys::list_env_vars(std::string("app"), *executor);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->count, 5u);
  ASSERT_EQ(listed->variables.size(), 5u);
  EXPECT_EQ(listed->variables[2], (sys::EnvVariable{"PORT", "8080", false}));

  // Absent cwd: the workspace folder, not this process's.
  const std::string place =
      here() ? ws : "ssh:" + server->user() + "@127.0.0.1:" + std::to_string(server->port()) + ":" + ws;
  EXPECT_EQ(sys::list_env_vars(std::nullopt, *executor).error().message, ".env file not found at: " + place + "/.env");
  write_file(at(".env"), "HOST_ONLY=yes\n");
  EXPECT_EQ(sys::get_env_var(sys::GetEnvVarArgs{"host_only", ""}, *executor)->value, "yes");

  write_file(at("bad/.env"), "A=\xff\n");
  EXPECT_EQ(sys::list_env_vars(std::string("bad"), *executor).error().message,
            "Failed to read .env file: stream did not contain valid UTF-8");
  std::filesystem::create_directories(at("dir/.env"));
  EXPECT_EQ(sys::list_env_vars(std::string("dir"), *executor).error().message,
            "Failed to read .env file: Is a directory (os error 21)");
}

} // namespace
