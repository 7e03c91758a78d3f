#pragma once

// A headless application whose handle the tree commands emit through, and the events its main window received.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"

namespace morvane::tree_test {

class EventLog {
public:
  EventLog() { harness_.start(shell::Builder()); }

  shell::AppHandle app() const { return harness_.handle(); }

  // The events the main window received since the last call, in order. A marker event emitted after them shows
  // that everything emitted before the call has been delivered.
  std::vector<shell::headless::RecordedDelivery> take() {
    std::string marker = "tree-test-marker-" + std::to_string(++markers_);
    app().emit(marker, nullptr);
    std::vector<shell::headless::RecordedDelivery> received;
    bool seen = shell::testing::eventually([&] {
      for (auto& delivery : harness_.shell->take_deliveries()) {
        if (delivery.window != "main")
          continue;
        if (delivery.event == marker)
          return true;
        received.push_back(std::move(delivery));
      }
      return false;
    });
    EXPECT_TRUE(seen) << "the marker event never arrived";
    return received;
  }

  // The names of the events taken, in order.
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    for (const auto& delivery : take())
      names.push_back(delivery.event);
    return names;
  }

private:
  shell::testing::Harness harness_;
  int markers_ = 0;
};

} // namespace morvane::tree_test
