// The plain-text and tool-call fixtures of chat completions and Responses, accumulated by the npm openai package's
// own stream helpers (tests/llm/openai_reference.cjs): our answer text and tool calls must be theirs.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/stream_replay.hpp"
#include "support/build_paths.hpp"

// POSIX leaves it to the program to declare this variable. Passing it on gives node the same
// environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvane::llm_test::Dialect;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  // Binary mode keeps the recorded line ends as they are. A file that cannot be opened reads as an
  // empty text, without an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the reference made of the fixture, or a failure text.
json reference(const char* mode, const fs::path& fixture, std::string& failure) {
  const fs::path tests = fs::path(morvane::test_support::kTestFixtures).parent_path();
  const fs::path modules = tests / "npm" / "node_modules";
  // Checked before anything is created or started, so that a missing installation gives an
  // instruction instead of a failed node run.
  if (!fs::exists(modules / "openai" / "package.json")) {
    failure = "the npm openai package is missing (" + (modules / "openai").string() +
              "): run scripts/setup, which installs the test packages of tests/npm";
    // The empty result is a JSON null, so the caller has to look at the failure text before it
    // reads any key.
    return {};
  }
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char output_name[] = "/tmp/morvane-openai-XXXXXX";
  const int output = mkstemp(output_name);
  if (output < 0) {
    failure = "no temporary file";
    return {};
  }
  const std::string script = (tests / "llm" / "openai_reference.cjs").string();
  // argv only points into these strings, so they need names and must outlive the spawn call.
  const std::string fixture_arg = fixture.string(), modules_arg = modules.string();
  char* argv[] = {const_cast<char*>("node"),
                  const_cast<char*>(script.c_str()),
                  const_cast<char*>(mode),
                  const_cast<char*>(fixture_arg.c_str()),
                  const_cast<char*>(modules_arg.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes into a file rather than a pipe, so it cannot block on a full pipe while the
  // parent merely waits.
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  pid_t pid = 0;
  // Returns an error number instead of setting errno. On failure pid names no child, which is why
  // the wait below depends on it.
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output);
  int status = 0;
  if (spawned == 0)
    waitpid(pid, &status, 0);
  // Read after the wait, when the output is complete, and removed before the checks, so that a
  // failed run leaves no file behind either.
  const std::string text = read_file(output_name);
  fs::remove(output_name);
  if (spawned != 0) {
    failure = "cannot start node: run scripts/setup";
    return {};
  }
  // A child ended by a signal has no exit code, hence the test for a normal exit first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failure = std::string("the reference failed on ") + fixture.string();
    return {};
  }
  return json::parse(text);
}

// The arguments stay the accumulated string, so the comparison is exact to the character. Keys may
// come in any order, but the calls themselves must be in the same one.
json our_tool_calls(const morvane::commands::agent::StreamState& state) {
  json calls = json::array();
  for (const auto& [index, call] : state.tool_calls)
    calls.push_back({{"index", index}, {"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
  return calls;
}

struct Case {
  const char* fixture;
  Dialect dialect;
};

// GoogleTest finds this by argument-dependent lookup and prints the fixture's name instead of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.fixture;
}

class OpenAiCrossCheck : public ::testing::TestWithParam<Case> {};

TEST_P(OpenAiCrossCheck, TextAndToolCallsAgree) {
  const Case& c = GetParam();
  const fs::path fixture = fs::path(morvane::test_support::kTestFixtures) / "llm" / c.fixture;
  // The emitter is left empty because the comparison uses just the accumulated state, not the
  // events.
  const morvane::commands::agent::StreamContext context{
      .emitter = {}, .message_id = "ai-1", .turn = 1, .request_start = std::chrono::steady_clock::now()};
  const auto ours = morvane::llm_test::replay(c.dialect, read_file(fixture), context);
  ASSERT_FALSE(ours.error) << *ours.error;

  std::string failure;
  const json theirs = reference(c.dialect == Dialect::chat ? "chat" : "responses", fixture, failure);
  ASSERT_TRUE(failure.empty()) << failure;

  EXPECT_EQ(ours.state.text, theirs["text"].get<std::string>());
  EXPECT_EQ(our_tool_calls(ours.state), theirs["tool_calls"]);
  if (c.dialect == Dialect::responses) {
    // The deltas alone, before the completed event hands over the whole response.
    EXPECT_EQ(ours.state.text, theirs["delta_text"].get<std::string>());
    // JSON keys are strings, hence the conversion of the index. A call without argument deltas
    // falls back to "", so ours must be empty too.
    for (const auto& [index, call] : ours.state.tool_calls)
      EXPECT_EQ(call.arguments, theirs["delta_arguments"].value(std::to_string(index), "")) << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpenAiCrossCheck,
                         ::testing::Values(Case{"chat/text_only.sse", Dialect::chat},
                                           Case{"chat/tool_calls_parallel.sse", Dialect::chat},
                                           Case{"chat/usage_final.sse", Dialect::chat},
                                           Case{"responses/text_only.sse", Dialect::responses},
                                           Case{"responses/reasoning.sse", Dialect::responses},
                                           Case{"responses/tool_calls_parallel.sse", Dialect::responses}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores:
                           // "chat/text_only.sse" becomes "chat_text_only_sse".
                           std::string name = info.param.fixture;
                           for (char& ch : name)
                             if (ch == '/' || ch == '.')
                               ch = '_';
                           return name;
                         });

} // namespace
