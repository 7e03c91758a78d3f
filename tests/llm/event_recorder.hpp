#pragma once

// A headless application whose main window receives the events under test, and the list of what arrived.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "shell/harness.hpp"

namespace morvane::llm_test {

struct Received {
  std::string event;
  nlohmann::json payload;

  friend bool operator==(const Received&, const Received&) = default;
};

class EventRecorder {
public:
  EventRecorder() { harness_.start(shell::Builder()); }

  shell::AppHandle app() const { return harness_.handle(); }
  // Emits to the main window, as a run does through its window.
  commands::response_handler::EventEmitter emitter() const { return {app(), "main"}; }

  // The events the main window received since the last call, in order. A marker emitted after them shows that
  // everything emitted before has been delivered.
  std::vector<Received> take() {
    const std::string marker = "llm-test-marker-" + std::to_string(++markers_);
    app().emit(marker, nullptr);
    std::vector<Received> received;
    const bool seen = shell::testing::eventually([&] {
      for (auto& delivery : harness_.shell->take_deliveries()) {
        if (delivery.window != "main")
          continue;
        if (delivery.event == marker)
          return true;
        received.push_back({delivery.event, nlohmann::json::parse(delivery.payload)});
      }
      return false;
    });
    EXPECT_TRUE(seen) << "the marker event never arrived";
    return received;
  }

  // Only the payloads of "agent-event".
  std::vector<nlohmann::json> take_agent_events() {
    std::vector<nlohmann::json> events;
    for (auto& item : take())
      if (item.event == "agent-event")
        events.push_back(std::move(item.payload));
    return events;
  }

  shell::testing::Harness& harness() { return harness_; }

private:
  shell::testing::Harness harness_;
  int markers_ = 0;
};

} // namespace morvane::llm_test
