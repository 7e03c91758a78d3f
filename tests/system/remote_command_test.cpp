// The command tool on an SSH workspace, against a real sshd on 127.0.0.1: answers, the stream id, cancellation,
// the time limit and one audit row per started run, read back with the sqlite3 shell.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "support/headless_program.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/execute_command.hpp"
#include "tools/tool_abort.hpp"
#include "workspace/pool.hpp"
#include "workspace/workspace_choice.hpp"

namespace {

namespace sys = morvane::commands::system;
namespace profiles = morvane::user_settings::workspace_profiles;
using morvane::Result;
using morvane::commands::tool_executor::ToolState;
using morvane::shell::testing::eventually;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;

// One data folder for every case of the program: the database pool is process-wide and stays on the file it opened
// first, which must outlive the cases (and repetitions) that write their audit rows into it.
const std::filesystem::path& shared_data_folder() {
  static const TempFolder folder{"morvane-remote-cmd"};
  return folder.path();
}

class RemoteCommand : public ::testing::Test {
protected:
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", shared_data_folder().c_str()};
  morvane::shell::testing::Harness harness;
  ToolState tools;
  std::int32_t profile_id = 0;
  // A path of the case's own: an earlier case's profile names a server that has stopped.
  std::string workspace;
  // The audit rows of this case are the ones after this id.
  std::string rows_before;

  void SetUp() override {
    static int cases = 0;
    workspace = "/projects/remote-app-" + std::to_string(++cases);
    harness.start(morvane::shell::Builder());
    harness.handle().manage<morvane::workspace_executor::ExecutorPool>();
    // Readied once: readying the file again beside the installed pool would delete the pool's write-ahead log.
    if (morvane::database::installed_pool() == nullptr) {
      ASSERT_TRUE(morvane::database::initialize_database().has_value());
    }
    profiles::WorkspaceProfile profile;
    profile.path = workspace;
    profile.name = "remote";
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    auto id = profiles::insert_profile(morvane::user_settings::AppData{harness.handle().data_folder()}, profile);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    profile_id = *id;
    rows_before = query("SELECT ifnull(max(id), 0) FROM remote_command_audit");
  }
  void TearDown() override {
    morvane::workspace_executor::pool::close_all(harness.handle().state<morvane::workspace_executor::ExecutorPool>());
  }

  Result<std::string> run(const std::string& command, std::optional<std::string> call_id = std::nullopt,
                          std::optional<std::uint64_t> timeout = std::nullopt,
                          std::optional<std::string> cwd = std::nullopt) {
    sys::ExecuteCommandArgs args{command, std::move(cwd), std::move(call_id), timeout};
    auto executor =
        morvane::workspace_executor::WorkspaceChoice(harness.handle(), workspace).executor(morvane::never_cancelled());
    if (!executor)
      return tl::unexpected(executor.error());
    return sys::execute_command(args, *executor, harness.handle(), *tools.calls);
  }
  // Read with the sqlite3 shell from the file the pool writes.
  std::string query(const std::string& sql) {
    const auto* pool = morvane::database::installed_pool();
    EXPECT_NE(pool, nullptr);
    return pool == nullptr ? std::string() : morvane::test_support::sqlite3_query(pool->file(), sql);
  }
  std::string audit_rows() {
    return query("SELECT workspace_id, command, ifnull(cwd, 'NULL'), ifnull(exit_code, 'NULL'), started_at > 0, "
                 "duration_ms % 1000 FROM remote_command_audit WHERE id > " +
                 rows_before + " ORDER BY id");
  }
  std::string streamed(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    for (auto& delivery : harness.shell->take_deliveries()) {
      if (delivery.window == "main" && delivery.event == "cmd-output")
        received_.push_back(nlohmann::json::parse(delivery.payload));
    }
    std::string all;
    for (const auto& payload : received_) {
      if (payload.value("call_id", "") == call_id)
        all += payload.value("text", "");
    }
    return all;
  }

private:
  std::mutex mutex_;
  std::vector<nlohmann::json> received_;
};

std::string text_of(const Result<std::string>& result) {
  return result ? *result : "ERR:" + result.error().message;
}

TEST_F(RemoteCommand, AnswersAndOneAuditRowPerStartedRun) {
  const std::string root = server.workspace().string();
  struct Case {
    std::string command;
    std::string expected;
    std::optional<std::string> cwd = std::nullopt;
  };
  const Case cases[] = {
      {"echo '  hi  '", "hi"},
      {"true", "Success (no output)"},
      {"echo warn >&2", "[STDERR & DEBUG]:\nwarn\n"},
      {"echo o; echo e >&2; exit 3", "ERR:Command Failed (Code 3):\nStdout: o\n\nStderr: e\n"},
      {"pwd", root + "/sub", "sub"},
      // Refused before the start: no row.
      {"reboot", "ERR:Command blocked by safety filter: reboot"},
      {"cat /etc/hostname", "ERR:Command 'cat' argument '/etc/hostname' is outside workspace: Path '/etc/hostname' is "
                            "outside the workspace root '" +
                                root + "'"},
  };
  std::filesystem::create_directories(server.workspace() / "sub");
  for (const auto& c : cases)
    EXPECT_EQ(text_of(run(c.command, "r1", std::nullopt, c.cwd)), c.expected) << c.command;
  // The executor's own failure is answered unchanged and leaves a row without an exit code.
  auto outside = run("pwd", "r1", std::nullopt, "/etc");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().message.find("outside the workspace root"), std::string::npos) << outside.error().message;

  const std::string id = std::to_string(profile_id);
  EXPECT_EQ(audit_rows(), id + "|echo '  hi  '|NULL|0|1|0\n" + id + "|true|NULL|0|1|0\n" + id +
                              "|echo warn >&2|NULL|0|1|0\n" + id + "|echo o; echo e >&2; exit 3|NULL|3|1|0\n" + id +
                              "|pwd|sub|0|1|0\n" + id + "|pwd|/etc|NULL|1|0");
  EXPECT_NE(streamed("r1").find("hi"), std::string::npos);
}

// As on this machine: without a call id the output streams as "unknown" and nothing is registered to abort.
TEST_F(RemoteCommand, WithoutCallIdItStreamsAsUnknownUnregistered) {
  auto running = std::async(std::launch::async, [&] { return run("echo first; sleep 3; echo second"); });
  ASSERT_TRUE(eventually([&] { return streamed("unknown").starts_with("first\n"); }));
  EXPECT_EQ(tools.calls->size(), 0u);
  EXPECT_EQ(text_of(running.get()), "first\nsecond");
  EXPECT_EQ(streamed("unknown"), "first\nsecond\n");
}

// The run on the host is the one of this machine: standard error's lines marked in the events, a recursive grep
// kept out of dependency folders, and output past the cap stopping the command.
TEST_F(RemoteCommand, EventsTheGrepRuleAndTheCapAreThoseOfThisMachine) {
  EXPECT_EQ(text_of(run("echo one; echo two >&2; echo three", "e1")), "one\nthree\n\n[STDERR & DEBUG]:\ntwo\n");
  ASSERT_TRUE(eventually([&] { return streamed("e1").size() == 24; })) << streamed("e1");
  for (const char* line : {"one\n", "[STDERR]: two\n", "three\n"})
    EXPECT_NE(streamed("e1").find(line), std::string::npos) << streamed("e1");

  for (const char* folder : {"src", "node_modules/pkg"}) {
    std::filesystem::create_directories(server.workspace() / folder);
    std::ofstream(server.workspace() / folder / "f.txt") << "needle\n";
  }
  EXPECT_EQ(text_of(run("grep -rn needle . | sort")), "./src/f.txt:1:needle");

  auto capped = run("seq 1 1000000");
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_TRUE(capped->ends_with(sys::kOutputCapMarker));
  const std::size_t collected = capped->size() - sys::kOutputCapMarker.size();
  EXPECT_GT(collected, sys::kCommandOutputCap);
  EXPECT_LE(collected, sys::kCommandOutputCap + 8);
}

TEST_F(RemoteCommand, CancelAndTimeOutLeaveRowsWithoutExitCode) {
  auto running = std::async(std::launch::async, [&] { return run("echo partial; sleep 100", "r2"); });
  ASSERT_TRUE(eventually([&] { return streamed("r2").find("partial") != std::string::npos; }));
  morvane::commands::youtube::abort_tool(tools, "r2");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text_of(running.get()), "ERR:partial\n\nWarning: Command execution cancelled manually by user");

  EXPECT_EQ(text_of(run("sleep 2", "r3", 0)),
            "ERR:Command timed out after 0 seconds. The remote process may still be running — use `timeout` wrapper "
            "or check with `ps aux | grep <process>`.");
  const std::string id = std::to_string(profile_id);
  EXPECT_EQ(audit_rows(), id + "|echo partial; sleep 100|NULL|NULL|1|0\n" + id + "|sleep 2|NULL|NULL|1|0");
}

} // namespace
