// The index queue on its own: one run per file at a time, changes coalesced per file, a bounded number of runs at
// once, and failures that may pass tried again and counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "semantic/index_queue.hpp"

namespace morvane::watcher {
namespace {

using namespace std::chrono_literals;

template <class Condition> bool eventually(Condition condition, std::chrono::seconds wait = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A gate runs wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_changed.notify_all();
  }
  void wait(const CancellationToken& token) {
    std::unique_lock lock(mutex);
    while (!opened) {
      opened_changed.wait_for(lock, 5ms);
      lock.unlock();
      token.check();
      lock.lock();
    }
  }
};

TEST(IndexQueue, AChangeDuringARunCancelsItAndRunsTheFileOnceMore) {
  auto queue = std::make_shared<IndexQueue>(2);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> stored{0};
  std::atomic<int> cancelled{0};
  auto run = [&](const CancellationToken& token, const std::function<bool()>& superseded) {
    ++started;
    // Held until the test opens the gate whatever happens meanwhile, so every change below comes during this run.
    gate.wait(never_cancelled());
    if (token.cancelled())
      ++cancelled;
    if (!superseded())
      ++stored;
    return RunEnd{};
  };
  queue->enqueue("/w", "a.txt", run);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // Five more changes while the first run goes on: it is cancelled and stores nothing, and the file runs once more,
  // not five times.
  for (int i = 0; i < 5; ++i)
    queue->enqueue("/w", "a.txt", run);
  gate.open();
  ASSERT_TRUE(eventually([&] { return queue->pending() == 0; }));
  ASSERT_TRUE(queue->wait_idle(30s));
  EXPECT_EQ(started, 2);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(stored, 1);
}

TEST(IndexQueue, AtMostItsWorkersRunAtOnce) {
  auto queue = std::make_shared<IndexQueue>(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 60; ++i)
    queue->enqueue("/w", fmt::format("f{}.txt", i), [&](const CancellationToken& token, auto&) {
      token.sleep_for(5ms);
      ++ran;
      return RunEnd{};
    });
  ASSERT_TRUE(eventually([&] { return ran == 60; }));
  ASSERT_TRUE(queue->wait_idle(30s));
  EXPECT_LE(queue->peak_runs(), 3u);
  EXPECT_GE(queue->peak_runs(), 2u);
}

TEST(IndexQueue, AFailureThatMayPassIsTriedAgainAndCountedUntilItPasses) {
  auto queue = std::make_shared<IndexQueue>(2);
  std::mutex mutex;
  std::vector<WaitingFiles> told;
  queue->listen([&](const WaitingFiles& files) {
    std::lock_guard lock(mutex);
    told.push_back(files);
  });
  std::atomic<int> tries{0};
  queue->enqueue("/w", "a.txt", [&](const CancellationToken&, auto&) {
    return ++tries < 3 ? RunEnd{RunEnd::Kind::retry, "the embedding server does not answer", true} : RunEnd{};
  });
  ASSERT_TRUE(eventually([&] { return tries == 3 && queue->pending() == 0; }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (WaitingFiles{"/w", 1, "the embedding server does not answer"}));
  EXPECT_EQ(told[1], (WaitingFiles{"/w", 0, ""}));
  EXPECT_TRUE(queue->waiting().empty());
}

// Two files failing at once: the count told last is the count there is, however the two tellings overlap. The first
// telling is held until the second file has failed and been counted.
TEST(IndexQueue, TheLastCountToldIsTheCountThereIs) {
  auto queue = std::make_shared<IndexQueue>(2);
  const std::string busy = "the database is busy";
  std::mutex mutex;
  std::vector<WaitingFiles> told;
  std::atomic<bool> telling{false};
  Gate held;
  queue->listen([&](const WaitingFiles& files) {
    if (!telling.exchange(true))
      held.wait(never_cancelled());
    std::lock_guard lock(mutex);
    told.push_back(files);
  });
  std::atomic<int> failed{0};
  auto fail_once = [&](bool after_first_telling) {
    return [&, after_first_telling](const CancellationToken& token, auto&) {
      if (after_first_telling)
        while (!telling)
          token.sleep_for(1ms);
      return failed++ < 2 ? RunEnd{RunEnd::Kind::retry, busy, false} : RunEnd{};
    };
  };
  queue->enqueue("/w", "a.txt", fail_once(false));
  queue->enqueue("/w", "b.txt", fail_once(true));
  ASSERT_TRUE(eventually([&] {
    const auto waiting = queue->waiting();
    return waiting.size() == 1 && waiting[0].waiting == 2;
  }));
  held.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return told.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(told.back().waiting, 2u) << "told " << told.front().waiting << " then " << told.back().waiting;
  queue->stop();
}

TEST(IndexQueue, RunNowWaitsForTheFilesRunAndTakesItsQueuedChangeOver) {
  auto queue = std::make_shared<IndexQueue>(2);
  Gate gate;
  std::atomic<int> queued_runs{0};
  queue->enqueue("/w", "a.txt", [&](const CancellationToken& token, auto&) {
    ++queued_runs;
    gate.wait(token);
    return RunEnd{};
  });
  ASSERT_TRUE(eventually([&] { return queued_runs == 1; }));
  std::atomic<bool> ran_now{false};
  std::thread walk([&] {
    queue->run_now(
        "/w", "a.txt",
        [&](const CancellationToken&, auto&) {
          // Never beside the queued run of the same file.
          EXPECT_EQ(queue->peak_runs(), 1u);
          ran_now = true;
          return RunEnd{};
        },
        [&](const CancellationToken&, auto&) {
          ++queued_runs;
          return RunEnd{};
        },
        never_cancelled());
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran_now);
  gate.open();
  walk.join();
  EXPECT_TRUE(ran_now);
  ASSERT_TRUE(queue->wait_idle(30s));
  EXPECT_EQ(queued_runs, 1);
}

} // namespace
} // namespace morvane::watcher
