// The run's status line as the interface receives it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/orchestrator_status.hpp"
#include "llm/event_recorder.hpp"

namespace {

using morvane::commands::agent::orchestrator::emit_status;

TEST(EmitStatus, ReachesTheRunsWindowAsAStatusEventAndAnEmptyEmitterDropsIt) {
  morvane::llm_test::EventRecorder recorder;
  emit_status(recorder.emitter(), "ai-1", "Turn 1...");
  // A default-built emitter has nowhere to send to; the call must return quietly, which leaves two
  // events from three calls.
  emit_status(morvane::commands::response_handler::EventEmitter{}, "ai-1", "dropped");
  const std::string owned = "Context compression complete. Sending to API...";
  emit_status(recorder.emitter(), "ai-2", owned);

  const auto events = recorder.take_agent_events();
  ASSERT_EQ(events.size(), 2u);
  // Compares the whole event, so an extra member would fail here; the second event is checked only
  // for its text and message id.
  EXPECT_EQ(events[0],
            nlohmann::json::parse(R"({"type":"status","payload":{"message_id":"ai-1","message":"Turn 1..."}})"));
  EXPECT_EQ(events[1]["payload"]["message"], owned);
  EXPECT_EQ(events[1]["payload"]["message_id"], "ai-2");
}

} // namespace
