// The chat-title command through the headless program, against a provider stand-in on loopback: the key set
// through the key command reaches the provider, and the answer comes back as the command's value.
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/test_server.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

TEST(TitleHeadless, GenerateChatTitleAsksTheChosenProviderAndAnswersItsTitle) {
  morvane::testing::TestServer provider;
  std::mutex mutex;
  std::string authorization;
  provider.route("/v1/chat/completions", [&](const morvane::testing::ScriptedRequest& request,
                                             morvane::testing::Responder& responder) {
    {
      std::lock_guard lock(mutex);
      authorization = request.header("Authorization");
    }
    responder.respond(200, {{"Content-Type", "application/json"}},
                      R"({"choices":[{"message":{"role":"assistant","content":"\"Sorting Big Files.\""}}]})");
  });
  test_support::TempFolder root{"morvane-title"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(),
                                        {{"MORVANE_BASE_URL_OPENROUTER", provider.url("/v1")}});
  program.ok("set_provider_api_key", {{"providerId", "openrouter"}, {"key", "sk-or-headless"}});
  EXPECT_EQ(program.ok("generate_chat_title", {{"text", "How can I sort a 40 GB file on a small machine?"},
                                               {"chatModel", "openrouter/some-model"},
                                               {"chatProvider", "openrouter"}}),
            json("Sorting Big Files"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(authorization, "Bearer sk-or-headless");
}

} // namespace
} // namespace morvane::app::testing
