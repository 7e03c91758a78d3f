// Keep-awake with a recording stand-in for systemd-inhibit first on PATH: it notes its pid, then either holds
// (sleeps) or ends at once, as the test asks.

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "system/power.hpp"

namespace morvane::commands::power {
namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

// Starts and stops keep-awake on a PowerState while a shell script stands in for the real
// inhibitor. Each run of the script appends its pid to a record file, so the tests can compare the
// child held in the state with the children that were really started. INHIBIT_MODE decides whether
// the script ends at once or stays.
class KeepAwake : public ::testing::Test {
protected:
  void SetUp() override {
    const auto script = bin_.path() / "systemd-inhibit";
    // The exec keeps the shell's pid, so the number recorded by $$ is that of the lasting process
    // and no second one is left when it is killed.
    test_support::write_file(script, "#!/bin/sh\necho $$ >> \"$INHIBIT_RECORD\"\n"
                                     "[ \"$INHIBIT_MODE\" = exit ] && exit 0\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
  }
  // The stand-in notes itself once it runs, shortly after its start.
  std::vector<pid_t> started(std::size_t expected) {
    // Waits up to 500 times 10 ms, about 5 seconds, then returns whatever was noted, so a missing
    // start shows as a failed comparison, not a hang.
    for (int i = 0; i < 500 && read_started().size() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_started();
  }
  std::vector<pid_t> read_started() {
    std::vector<pid_t> pids;
    std::istringstream lines(test_support::read_file(record_));
    for (pid_t pid = 0; lines >> pid;)
      pids.push_back(pid);
    return pids;
  }

  TempFolder bin_{"inhibit-bin"};
  std::filesystem::path record_ = bin_.path() / "record";
  std::string path_ = bin_.path().string() + ":" + std::getenv("PATH");
  ScopedEnv path_env_{"PATH", path_.c_str()};
  ScopedEnv record_env_{"INHIBIT_RECORD", record_.c_str()};
};

TEST_F(KeepAwake, RepeatedStartsHoldOneChildAndStopLeavesNoZombie) {
  PowerState state;
  ASSERT_TRUE(keep_awake_start(state));
  ASSERT_TRUE(keep_awake_start(state));
  ASSERT_TRUE(state.keep_awake);
  // Copied now, since stopping empties keep_awake.
  const pid_t pid = state.keep_awake->pid();
  EXPECT_EQ(started(1), std::vector<pid_t>{pid});
  keep_awake_stop(state);
  EXPECT_FALSE(state.keep_awake);
  // Signal 0 only tests for existence. A zombie would still be found, so ESRCH shows that the
  // child was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
  keep_awake_stop(state);
  EXPECT_EQ(read_started().size(), 1u);
}

TEST_F(KeepAwake, AnInhibitorThatEndedIsReplacedByTheNextStart) {
  ScopedEnv mode("INHIBIT_MODE", "exit");
  PowerState state;
  ASSERT_TRUE(keep_awake_start(state));
  // The second start must come after the end is visible; with the first child still running it
  // would keep that one.
  for (int i = 0; i < 500 && !state.keep_awake->has_ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(keep_awake_start(state));
  EXPECT_EQ(started(2).size(), 2u);
}

TEST_F(KeepAwake, AMissingProgramFailsAndALaterStartTriesAgain) {
  PowerState state;
  {
    ScopedEnv empty_path("PATH", bin_.path().parent_path().c_str());
    EXPECT_EQ(keep_awake_start(state),
              tl::unexpected(Error("Failed to start caffeinate: No such file or directory (os error 2)")));
    EXPECT_FALSE(state.keep_awake);
  }
  EXPECT_TRUE(keep_awake_start(state));
  EXPECT_TRUE(state.keep_awake);
}

} // namespace
} // namespace morvane::commands::power
