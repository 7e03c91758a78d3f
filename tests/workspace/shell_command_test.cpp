// ShellCommand against real programs: what a caller gets back for each way a program can end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"
#include "workspace/child_process.hpp"
#include "workspace/process_tree.hpp"
#include "workspace/shell_command.hpp"

namespace morvane::workspace_executor {
namespace {

using testing::OpenPipeAsStdin;
using testing::watchdog;

struct Case {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  bool succeeds;
  std::string text; // the output, or the error
};

TEST(ShellCommand, AnswersOutputOrTheProgramsOwnMessage) {
  const std::string missing = "morvane-no-such-program";
  const std::vector<Case> cases = {
      {"output kept whole", "sh", {"-c", "echo ok"}, true, "ok\n"},
      {"untrimmed on success", "sh", {"-c", "printf '  ok  '"}, true, "  ok  "},
      {"stderr trimmed on failure", "sh", {"-c", "echo ' oops ' >&2; echo out; exit 1"}, false, "oops"},
      {"stdout when stderr is blank", "sh", {"-c", "echo '  message  '; echo ' ' >&2; exit 1"}, false, "message"},
      {"status when both are blank", "sh", {"-c", "exit 2"}, false, "sh -c exit 2 exited with status exit status: 2"},
      {"signal by number and name",
       "sh",
       {"-c", "kill -9 $$"},
       false,
       "sh -c kill -9 $$ exited with status signal: 9 (SIGKILL)"},
      {"missing program",
       missing,
       {"x"},
       false,
       "Failed to spawn " + missing + ": No such file or directory (os error 2). Is " + missing + " installed?"},
      {"invalid UTF-8 replaced",
       "printf",
       {"a\\377b\\300\\n"},
       true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\n"},
      {"arguments reach the program unchanged", "printf", {"%s|", "a b", "$HOME", "'q'"}, true, "a b|$HOME|'q'|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ShellCommand(c.program).args(c.args).output();
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.text);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().message, c.text);
    }
  }
}

TEST(ShellCommand, AFolderThatCannotBeEnteredRunsInTheCurrentOne) {
  test_support::TempFolder folder("morvane-shellcmd");
  std::filesystem::create_directory(folder.path() / "sub");
  test_support::TempFolder file_holder("morvane-shellcmd");
  const std::string file = (file_holder.path() / "plain").string();
  { std::ofstream(file) << "x"; }
  const std::string here = std::filesystem::current_path().string() + "\n";

  EXPECT_EQ(ShellCommand("pwd").cwd((folder.path() / "sub").string()).output(), folder.path().string() + "/sub\n");
  EXPECT_EQ(ShellCommand("pwd").cwd((folder.path() / "missing").string()).output(), here);
  EXPECT_EQ(ShellCommand("pwd").cwd(file).output(), here);
}

TEST(ShellCommand, SetsEnvironmentOverTheInheritedOne) {
  auto result = ShellCommand("sh")
                    .args({"-c", "echo \"$LC_ALL $GIT_TERMINAL_PROMPT ${HOME:+home}\""})
                    .env(kGitEnvironment)
                    .output();
  EXPECT_EQ(result, "C 0 home\n");
}

// Under --headless this process's standard input carries the command protocol: a child must never wait on it.
TEST(ShellCommand, StandardInputIsNotInherited) {
  OpenPipeAsStdin stdin_pipe;
  EXPECT_EQ(ShellCommand("cat").output(watchdog(std::chrono::seconds(30))), "");
}

TEST(ShellCommand, ACallerThatStopsWaitingLeavesTheProgramToFinishAndReapsIt) {
  test_support::TempFolder folder("morvane-shellcmd");
  const std::string mark = (folder.path() / "finished").string();
  CancellationToken token;
  (void)Runtime::global().run_after(std::chrono::milliseconds(100), [token] { token.cancel(); });
  // Output past a pipe's capacity: the program finishes only when someone still reads it.
  EXPECT_THROW(
      (void)ShellCommand("sh")
          .args({"-c", "sleep 0.3; head -c 1000000 /dev/zero; echo $$ > " + mark + ".tmp; mv " + mark + ".tmp " + mark})
          .output(token),
      Cancelled);
  for (int waited = 0; waited < 200 && !std::filesystem::exists(mark); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(mark));
  const int pid = std::stoi(test_support::read_file(mark));
  for (int waited = 0; waited < 200 && testing::process_state(pid) != 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing::process_state(pid), 0) << "the finished program was not reaped";
}

// Children that leave a process behind when they end, many at once: the program's own waits still get each child's
// own exit status, and every process left behind is reaped when it ends (whether it stays in the child's group, or
// leaves it for a session of its own as git's detached gc does), while its end comes before or after its parent's.
TEST(ChildProcessLeftovers, OwnStatusesStayAndWhatIsLeftBehindIsReaped) {
  become_subreaper();
  const std::vector<std::string> leftovers = {
      "sleep 0.05 &",                                  // holds the pipes: ends before its parent is reaped
      "(sleep 0.4 >/dev/null 2>&1 &)",                 // outlives its parent's reaping, in its group
      "setsid sleep 0.4 >/dev/null 2>&1 </dev/null &", // outlives it in a session of its own
  };
  const auto token = watchdog(std::chrono::seconds(60));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const int code = 3 + (t * 4 + round) % 50;
        ProcessSpec spec;
        spec.argv = {"sh", "-c", leftovers[(t + round) % leftovers.size()] + "\nexit " + std::to_string(code)};
        auto output = collect_output(spec, token);
        if (!output || exit_code_of(output->wait_status) != code)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && (test_support::children_named(::getpid(), "sleep") != 0 ||
                                                         test_support::children_named(::getpid(), "sh") != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test_support::children_named(::getpid(), "sleep"), 0);
  EXPECT_EQ(test_support::children_named(::getpid(), "sh"), 0);
}

} // namespace
} // namespace morvane::workspace_executor
