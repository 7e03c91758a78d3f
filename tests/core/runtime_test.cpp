/*
 * Exercises the concurrency core: cancellation tokens, channels and one-shots, then the runtime's
 * workers, blocking threads, timers and task-local chat id, and last the allocator's set-up. Tests
 * that need jobs to overlap force it with latches and condition variables instead of sleeps, and
 * many waits have a generous limit so that a hang turns into a failure. Some tests change state of
 * the whole process, such as the fatal handler, the usable cores or the environment, and undo it
 * before they end.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "core/channel.hpp"
#include "core/fatal.hpp"
#include "core/runtime.hpp"
#include "core/task_local.hpp"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> g_reports;
std::mutex g_reports_mutex;
// Called on the thread of the failing task, while the test reads the list from its own, hence the
// lock.
void record_report(const std::string& description) {
  std::lock_guard lock(g_reports_mutex);
  g_reports.push_back(description);
}

TEST(Cancellation, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  EXPECT_TRUE(grandchild.cancelled());

  auto sibling = parent.child();
  parent.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_THROW(sibling.check(), Cancelled);
}

TEST(Cancellation, AGrandchildFollowsItsGrandparentAfterTheParentIsDropped) {
  CancellationToken grandparent;
  // The middle token is a temporary that is gone once the lambda returns, so the grandparent's
  // cancel must reach the grandchild without it.
  auto grandchild = [&] { return grandparent.child().child(); }(); // the parent: a task's token, its task ended
  grandparent.cancel();
  EXPECT_TRUE(grandchild.cancelled());
}

TEST(Cancellation, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  int runs = 0;
  {
    auto registration = token.on_cancel([&] { ++runs; });
  }
  auto kept = token.on_cancel([&] { runs += 10; });
  token.cancel();
  token.cancel();
  // Exactly 10: the dropped registration would have made it 11, and a second run at the second
  // cancel 20.
  EXPECT_EQ(runs, 10);
  // Registering on a cancelled token runs at once.
  auto late = token.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 11);
}

TEST(Cancellation, SleepEndsAtCancel) {
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(token.sleep_for(30s), Cancelled);
  // The cancel comes after about 20 ms. Ten seconds leave room for a loaded machine and are still
  // well short of the full 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

TEST(Channel, DrainsQueueBeforeReportingTheEnd) {
  auto [sender, receiver] = make_channel<int>();
  // A copy is a sender in its own right: the channel stays open until both are closed, and what
  // was queued before that is still delivered.
  auto second = sender;
  sender.send(1);
  second.send(2);
  sender.close();
  EXPECT_FALSE(receiver.closed());
  second.close();
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_TRUE(receiver.closed());
}

TEST(Channel, SendToDroppedReceiverFails) {
  auto [sender, receiver] = make_channel<std::string>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("lost"));
  EXPECT_FALSE(sender.receiver_alive());
}

TEST(Channel, BlockedReceiveEndsByCancellationAndByTimeout) {
  auto [sender, receiver] = make_channel<int>();
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_THROW(receiver.recv(token), Cancelled);
  canceller.join();
  EXPECT_EQ(receiver.recv_for(10ms), std::nullopt);
  // Tells a timeout from the end of the channel, as both give nullopt; cancellation differs from
  // them by throwing.
  EXPECT_FALSE(receiver.closed());
}

TEST(OneShot, DroppedSenderEndsTheWait) {
  auto [sender, receiver] = make_oneshot<int>();
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.wait(), std::nullopt);

  auto [sender2, receiver2] = make_oneshot<int>();
  EXPECT_TRUE(sender2.send(7));
  // The second send is refused and does not overwrite the first value, so the wait below gives 7.
  EXPECT_FALSE(sender2.send(8));
  EXPECT_EQ(receiver2.wait(), 7);
}

TEST(Runtime, BlockingJobsThatWaitOnEachOtherDoNotDeadlock) {
  // Each job waits until all have started: a fixed pool smaller than the count would hang here.
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  constexpr int kJobs = 64;
  std::latch all_started(kJobs);
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(runtime.spawn([&](const CancellationToken&) { all_started.arrive_and_wait(); }));
  }
  for (auto& handle : handles)
    EXPECT_TRUE(handle.wait_for(30s));
}

// Workers are made as short work needs them: none before it, then enough that handlers running together never wait for
// a worker, and never more than the limit.
TEST(Runtime, WorkersAreMadeAsShortWorkNeedsThem) {
  constexpr unsigned kLimit = 4;
  Runtime runtime(Runtime::Options{.worker_threads = kLimit});
  runtime.spawn([](const CancellationToken&) {}).wait();
  EXPECT_EQ(runtime.worker_threads(), 0u) << "blocking work runs on the elastic pool";

  // Each handler waits until all have started, which only a pool grown to the limit lets happen.
  std::mutex mutex;
  std::condition_variable changed;
  unsigned started = 0;
  unsigned saw_all = 0;
  for (unsigned i = 0; i < kLimit; ++i) {
    runtime.post([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      if (changed.wait_for(lock, 30s, [&] { return started == kLimit; }))
        ++saw_all;
      // Wakes the test's own thread, which also waits for saw_all; the earlier notify is for the
      // handlers waiting on started.
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Longer than the handlers' 30 s, so handlers that gave up have time to finish with these
    // locals before the test leaves the block.
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return started == kLimit && saw_all == kLimit; }));
  }
  auto [sender, receiver] = make_channel<int>();
  // Twenty more short jobs on a pool already at its limit must all run without raising the count
  // above 4.
  for (int i = 0; i < 20; ++i)
    runtime.post([s = sender, i] { s.send(i); });
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(receiver.recv_for(10s).has_value());
  EXPECT_EQ(runtime.worker_threads(), kLimit);

  // A timer alone is reason enough for a worker.
  Runtime timers(Runtime::Options{.worker_threads = kLimit});
  auto [fired, fires] = make_channel<int>();
  timers.run_after(1ms, [s = fired] { s.send(1); });
  EXPECT_EQ(fires.recv_for(10s), 1);
  EXPECT_GE(timers.worker_threads(), 1u);
}

// A thread readied for blocking work takes the next job, even before it has started; one is readied only when no
// thread is free.
TEST(Runtime, AReadiedBlockingThreadTakesTheNextJob) {
  Runtime runtime;
  runtime.keep_blocking_thread_ready();
  runtime.keep_blocking_thread_ready();
  // The second call found the first thread still free and made no other.
  EXPECT_EQ(runtime.elastic_threads(), 1u);

  std::latch release(1);
  auto busy = runtime.spawn([&](const CancellationToken&) { release.wait(); });
  // The job took the readied thread, so the count stays at 1. With that thread now held by the
  // latch, the next call has to make a second.
  EXPECT_EQ(runtime.elastic_threads(), 1u);
  runtime.keep_blocking_thread_ready();
  EXPECT_EQ(runtime.elastic_threads(), 2u);
  release.count_down();
  EXPECT_TRUE(busy.wait_for(30s));
}

TEST(Runtime, UsableCoresAreTheOnesThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(morvane::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Given one core (as taskset or a container's cpuset would), the process counts one, not the machine's.
  int first = 0;
  while (!CPU_ISSET(first, &all))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Read while the process is narrowed to one core but compared after the full set is restored, so
  // the other tests get their cores back whatever the count was.
  const unsigned counted = morvane::usable_cores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(counted, 1U);
}

TEST(Runtime, AbortEndsATaskAtItsBlockingPoint) {
  Runtime runtime;
  std::atomic<bool> cleaned_up{false};
  auto handle = runtime.spawn([&](const CancellationToken& token) {
    // The abort makes sleep_for throw, which unwinds the body; the flag set by this destructor
    // shows that locals are cleaned up and the thread is not simply abandoned.
    struct Guard {
      std::atomic<bool>& flag;
      ~Guard() { flag = true; }
    } guard{cleaned_up};
    token.sleep_for(60s);
  });
  handle.abort();
  EXPECT_TRUE(handle.wait_for(10s));
  EXPECT_TRUE(cleaned_up);
}

// A waiter that drops its last share of something the task held ends it on the waiter's own thread.
TEST(Runtime, AFinishedTaskHasLetGoOfWhatItsBodyHeld) {
  Runtime runtime;
  for (bool dedicated : {false, true}) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // The body now owns the last share. The weak pointer can be expired right after the wait only
    // if the runtime destroys the body before it reports the task as finished.
    TaskBody body = [held = std::move(held)](const CancellationToken&) {};
    auto task = dedicated ? runtime.spawn_dedicated(std::move(body)) : runtime.spawn(std::move(body));
    task.wait();
    EXPECT_TRUE(watch.expired()) << (dedicated ? "dedicated" : "elastic");
  }
}

TEST(Runtime, FatalErrorEndsOnlyItsTask) {
  set_fatal_handler(record_report);
  Runtime runtime;
  auto failing = runtime.spawn([](const CancellationToken&) { fatal("required value missing"); });
  failing.wait();
  // at(3) on an empty vector throws std::out_of_range. An exception that escapes a task is
  // reported in the same form as a call to fatal, and later tasks still run.
  auto throwing = runtime.spawn([](const CancellationToken&) { std::vector<int>().at(3); });
  throwing.wait();
  std::atomic<bool> later_ran{false};
  runtime.spawn([&](const CancellationToken&) { later_ran = true; }).wait();
  set_fatal_handler(nullptr);

  EXPECT_TRUE(later_ran);
  std::lock_guard lock(g_reports_mutex);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_NE(g_reports[0].find("runtime_test.cpp:"), std::string::npos);
  EXPECT_NE(g_reports[0].find(":\nrequired value missing"), std::string::npos);
  EXPECT_EQ(g_reports[0].rfind("panicked at ", 0), 0u);
  EXPECT_EQ(g_reports[1].rfind("panicked at ", 0), 0u);
  // Emptied so that a repeated run in the same process again finds exactly two reports.
  g_reports.clear();
}

TEST(Runtime, ChatIdBelongsToTheTaskNotTheThread) {
  Runtime runtime;
  std::optional<std::string> inside, nested;
  runtime
      .spawn(
          [&](const CancellationToken&) {
            inside = CURRENT_CHAT_ID.get();
            // Spawned from inside a task with chat id c1 but without options of its own: the id is
            // not inherited, so nested stays empty.
            runtime.spawn([&](const CancellationToken&) { nested = CURRENT_CHAT_ID.get(); }).wait();
          },
          SpawnOptions{.chat_id = "c1"})
      .wait();
  EXPECT_EQ(inside, "c1");
  EXPECT_EQ(nested, std::nullopt);
  EXPECT_EQ(CURRENT_CHAT_ID.get(), std::nullopt);
  {
    auto scope = CURRENT_CHAT_ID.scope("outer");
    {
      // An empty id hides the outer one and reads as none; leaving the scope brings "outer" back.
      auto empty = CURRENT_CHAT_ID.scope("");
      EXPECT_EQ(CURRENT_CHAT_ID.get(), std::nullopt);
    }
    EXPECT_EQ(CURRENT_CHAT_ID.get(), "outer");
  }
}

TEST(Runtime, TimersFireUnlessCancelled) {
  Runtime runtime;
  auto [sender, receiver] = make_channel<int>();
  auto cancelled = runtime.run_after(20ms, [s = sender] { s.send(1); });
  runtime.run_after(40ms, [s = sender] { s.send(2); });
  sender.close();
  cancelled.cancel();
  // The first value to arrive must be 2. Had the earlier timer not been cancelled, its 1 would
  // have come first.
  EXPECT_EQ(receiver.recv_for(10s), 2);
}

// The launcher's huge-page tunable is for the program alone: it goes away with its mark, so children get the
// user's environment, and a user's own tunables (no mark) stay.
TEST(Allocator, SetUpTakesBackOnlyTheLaunchersTunables) {
  const struct {
    const char* tunables;
    bool marked;
    const char* left;
  } cases[] = {
      {"glibc.malloc.hugetlb=1", true, nullptr},
      {"glibc.malloc.arena_max=2", false, "glibc.malloc.arena_max=2"},
      {nullptr, false, nullptr},
  };
  for (const auto& one : cases) {
    if (one.tunables)
      ::setenv("GLIBC_TUNABLES", one.tunables, 1);
    else
      ::unsetenv("GLIBC_TUNABLES");
    // Cases without the mark don't clear it themselves; they rely on set_up_allocator having
    // removed it in the round before, which the last check of each round confirms.
    if (one.marked)
      ::setenv(kLauncherTunablesMark, "1", 1);
    set_up_allocator();
    const char* left = std::getenv("GLIBC_TUNABLES");
    // Compared as optionals, so that texts are compared by content and an unset variable differs
    // from an empty one.
    EXPECT_EQ(left ? std::optional<std::string>(left) : std::nullopt,
              one.left ? std::optional<std::string>(one.left) : std::nullopt)
        << (one.tunables ? one.tunables : "(none)");
    EXPECT_EQ(std::getenv(kLauncherTunablesMark), nullptr);
  }
  ::unsetenv("GLIBC_TUNABLES");
}

} // namespace
