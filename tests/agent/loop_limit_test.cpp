// The loop limit: the warning as the limit nears, and the extensions the user grants.

#include <gtest/gtest.h>

#include "agent/iteration_control.hpp"
#include "agent/run_commands.hpp"
#include "loop_fixture.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::agent::orchestrator;

TEST(LoopLimit, TheWarningComesFourBeforeTheLimitOncePerLimitAndAnExtensionRaisesIt) {
  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-limit"};
  auto services = agent_test::test_services(recorder, settings.path(), nullptr);
  const RunHandles handles{.chat_id = "chat-limit", .message_id = "ai-limit"};
  RunState run;
  run.iteration = 99990;

  // Iterations 99991 to 99997, then the user grants 10 more.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> warnings;
  const auto collect = [&] {
    for (const auto& event : recorder.take_agent_events())
      if (event["type"] == "limitReached")
        warnings.emplace_back(event["payload"]["current_loop"], event["payload"]["max_loops"]);
  };
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(begin_iteration(services, handles, run));
  collect();
  EXPECT_EQ(warnings, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{99996, 100000}}));

  ASSERT_TRUE(commands::agent::extend_agent_loops("chat-limit", 10, services.tool_state));
  while (begin_iteration(services, handles, run))
    ;
  collect();
  EXPECT_EQ(run.iteration, 100010u);
  EXPECT_EQ(warnings.back(), (std::pair<std::uint32_t, std::uint32_t>{100006, 100010}));
  EXPECT_EQ(warnings.size(), 2u);

  // A finished run begins no iteration, whatever its count.
  RunState finished;
  finished.finished = true;
  EXPECT_FALSE(begin_iteration(services, handles, finished));
}

} // namespace
