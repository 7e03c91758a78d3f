// The command tool on this machine: the streaming task, its events and results, the cap, cancellation through the
// running-tool map and the time limit, with real shells in a temporary workspace.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "system/execute_command.hpp"
#include "tools/tool_abort.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/pool.hpp"
#include "workspace/process_support.hpp"

namespace {

namespace sys = morvane::commands::system;
using morvane::Result;
using morvane::commands::tool_executor::ToolState;
using morvane::shell::testing::eventually;
using morvane::test_support::TempFolder;

// The process group ids of every process alive now, from /proc.
bool group_alive(int group) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line))
      continue;
    const auto close = line.rfind(')');
    char state = 0;
    int parent = 0, pgrp = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3)
      found = found || (pgrp == group && state != 'Z');
  }
  if (proc)
    ::closedir(proc);
  return found;
}

class CommandRun : public ::testing::Test {
protected:
  TempFolder temp{"morvane-cmd"};
  TempFolder data{"morvane-cmd-data"};
  morvane::test_support::ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
  morvane::shell::testing::Harness harness;
  std::string ws;
  std::shared_ptr<morvane::workspace_executor::WorkspaceExecutor> here;
  ToolState tools;

  void SetUp() override {
    harness.start(morvane::shell::Builder());
    harness.handle().manage<morvane::workspace_executor::ExecutorPool>();
    ws = std::filesystem::canonical(temp.path()).string();
    here = std::make_shared<morvane::workspace_executor::LocalExecutor>(ws);
  }

  Result<std::string> run(const std::string& command, std::optional<std::string> call_id = std::nullopt,
                          std::optional<std::uint64_t> timeout = std::nullopt,
                          std::optional<std::string> cwd = std::nullopt) {
    sys::ExecuteCommandArgs args;
    args.command = command;
    args.call_id = std::move(call_id);
    args.timeout_secs = timeout;
    args.cwd = std::move(cwd);
    return sys::execute_command(args, here, harness.handle(), *tools.calls);
  }
  std::future<Result<std::string>> start(const std::string& command, const std::string& call_id,
                                         std::optional<std::uint64_t> timeout = std::nullopt) {
    return std::async(std::launch::async, [=, this] { return run(command, call_id, timeout); });
  }

  // The "cmd-output" texts received so far for `call_id`, in order.
  std::vector<std::string> events(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    for (auto& delivery : harness.shell->take_deliveries()) {
      if (delivery.window == "main" && delivery.event == "cmd-output")
        received_.push_back(nlohmann::json::parse(delivery.payload));
    }
    std::vector<std::string> texts;
    for (const auto& payload : received_) {
      EXPECT_EQ(payload.size(), 2u);
      if (payload.value("call_id", "") == call_id)
        texts.push_back(payload.value("text", ""));
    }
    return texts;
  }
  std::string streamed(const std::string& call_id) {
    std::string all;
    for (const auto& text : events(call_id))
      all += text;
    return all;
  }

private:
  std::mutex mutex_;
  std::vector<nlohmann::json> received_;
};

std::string text_of(const Result<std::string>& result) {
  return result ? *result : "ERR:" + result.error().message;
}

TEST_F(CommandRun, ResultsOfFinishedCommands) {
  std::filesystem::create_directories(temp.path() / "sub");
  std::ofstream(temp.path() / "afile") << "x";
  struct Case {
    std::string command;
    std::string expected;
    std::optional<std::string> cwd = std::nullopt;
  };
  const Case cases[] = {
      {"true", "Success (no output)"},
      {"echo '  hi  '; echo", "hi"},
      {"echo warn >&2", "[STDERR & DEBUG]:\nwarn\n"},
      {"echo out; echo err >&2", "out\n\n[STDERR & DEBUG]:\nerr\n"},
      {"printf 'a\\r\\nb'", "a\nb"},
      {"printf 'a\\377b\\n'", "a\xEF\xBF\xBD"
                              "b"},
      {"echo o; echo e >&2; exit 3", "ERR:Command Failed (Code 3):\nStdout: o\n\nStderr: e\n"},
      {"echo o; kill -9 $$", "ERR:Command Failed (Code -1):\nStdout: o\n\nStderr: "},
      {"pwd", ws + "/sub", "sub"},
      {"pwd", "ERR:Error: Target directory does not exist: " + ws + "/nope", "nope"},
      {"pwd",
       "ERR:Security: Target directory '" + std::filesystem::canonical(temp.path().parent_path()).string() +
           "' is outside the workspace boundary '" + ws + "'. Command blocked.",
       ".."},
      {"pwd", "ERR:Failed to spawn: Not a directory (os error 20)", "afile"},
      {"sudo reboot", "ERR:Command blocked by safety filter: reboot"},
      {"cd /etc && ls", "ERR:Security: Command contains 'cd /etc' which is outside the workspace boundary '" + ws +
                            "'. Command blocked."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(run(c.command, std::nullopt, std::nullopt, c.cwd)), c.expected) << c.command;
}

TEST_F(CommandRun, EventsCarryTheCallIdAndMarkStandardError) {
  auto result = run("echo one; echo two >&2; echo three", "call-1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "one\nthree\n\n[STDERR & DEBUG]:\ntwo\n");
  ASSERT_TRUE(eventually([&] { return streamed("call-1").size() == 24; })) << streamed("call-1");
  const std::string all = streamed("call-1");
  for (const char* line : {"one\n", "[STDERR]: two\n", "three\n"})
    EXPECT_NE(all.find(line), std::string::npos) << all;
  EXPECT_LT(all.find("one\n"), all.find("three\n"));
  EXPECT_TRUE(streamed("unknown").empty());
  EXPECT_EQ(tools.calls->size(), 0u);
}

TEST_F(CommandRun, EndlessOutputIsCappedAndTheGroupEnded) {
  auto result = run("echo $$; yes", "y");
  ASSERT_TRUE(result) << result.error().message;
  const std::string& text = *result;
  ASSERT_TRUE(text.ends_with(sys::kOutputCapMarker));
  EXPECT_EQ(sys::kOutputCapMarker.size(), 137u);
  const std::size_t collected = text.size() - sys::kOutputCapMarker.size();
  EXPECT_GT(collected, sys::kCommandOutputCap);
  EXPECT_LE(collected, sys::kCommandOutputCap + 2);
  const int group = std::stoi(text.substr(0, text.find('\n')));
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
}

TEST_F(CommandRun, OutputLeftInThePipeAtTheExitComesWholeAndABackgroundProcessDoesNotHoldTheAnswer) {
  // A background sleep keeps both pipes open after the shell's end; its unfinished last line is drained whole.
  const auto began = std::chrono::steady_clock::now();
  auto result = run("echo $$; head -c 99000 /dev/zero | tr '\\0' a; echo; head -c 60000 /dev/zero | tr '\\0' b; "
                    "sleep 30 &",
                    "bg");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(result->ends_with(sys::kOutputCapMarker));
  EXPECT_EQ(result->size(), result->find('\n') + 1 + 99001 + 60000);
  EXPECT_TRUE(result->ends_with(std::string(60000, 'b')));
  const int group = std::stoi(result->substr(0, result->find('\n')));
  EXPECT_TRUE(group_alive(group)); // the background process runs on
  ::kill(-group, SIGKILL);
}

TEST_F(CommandRun, ALongLineIsCollectedWholeBeforeTheCap) {
  auto result = run("head -c 200000 /dev/zero | tr '\\0' x; echo; yes");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, std::string(200000, 'x') + "\n" + std::string(sys::kOutputCapMarker));
}

// Standard error is not capped by the command's end, so what is kept of it, of each event and of the partial
// output stops at 1 MB; a line without end is handed on in 1 MB pieces, so the stdout cap still stops it.
TEST_F(CommandRun, RunawayStreamsStayBounded) {
  auto noisy = run("head -c 3000000 /dev/zero | tr '\\0' e | fold -w 99 >&2", "noisy");
  ASSERT_TRUE(noisy) << noisy.error().message;
  EXPECT_TRUE(noisy->starts_with("[STDERR & DEBUG]:\n"));
  EXPECT_LE(noisy->size(), std::string_view("[STDERR & DEBUG]:\n").size() + sys::kCollectedTextCap);
  EXPECT_GT(noisy->size(), sys::kCollectedTextCap - 100);
  ASSERT_TRUE(eventually([&] { return !events("noisy").empty(); }));
  for (const auto& text : events("noisy"))
    EXPECT_LE(text.size(), sys::kCollectedTextCap);

  auto endless = run("head -c 3000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(endless) << endless.error().message;
  EXPECT_EQ(*endless, std::string(morvane::workspace_executor::kStreamLinePiece, 'x') + "\n" +
                          std::string(sys::kOutputCapMarker));

  sys::PartialOutput partial;
  partial.append(std::string(sys::kCollectedTextCap - 1, 'a'));
  partial.append("\xC3\xA9 more");
  EXPECT_EQ(partial.text(), std::string(sys::kCollectedTextCap - 1, 'a'));
}

TEST_F(CommandRun, AbortAnswersThePartialOutputAndEndsTheGroup) {
  auto running = start("echo $$; echo two; sleep 100", "c1");
  ASSERT_TRUE(eventually([&] { return streamed("c1").find("two\n") != std::string::npos; }));
  EXPECT_TRUE(tools.calls->contains("c1"));
  morvane::commands::youtube::abort_tool(tools, "c1");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string answer = text_of(running.get());
  const std::string first = streamed("c1").substr(0, streamed("c1").find('\n'));
  EXPECT_EQ(answer, "ERR:" + first + "\ntwo\n\nWarning: Command execution cancelled manually by user");
  EXPECT_TRUE(eventually([&] { return !group_alive(std::stoi(first)); }));
  EXPECT_FALSE(tools.calls->contains("c1"));

  // Before any output: the warning alone. abort_all_tools reaches it too.
  auto quiet = start("sleep 100", "c2");
  ASSERT_TRUE(eventually([&] { return tools.calls->contains("c2"); }));
  morvane::commands::youtube::abort_all_tools(tools);
  ASSERT_EQ(quiet.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text_of(quiet.get()), "ERR:Warning: Command execution cancelled manually by user");
}

// At its time-out a command ends with its whole process group, and the answer says so.
TEST_F(CommandRun, ATimeOutEndsTheCommandWithItsGroup) {
  auto result = run("echo $$; sleep 100 & wait", "t", 1);
  EXPECT_EQ(text_of(result), "ERR:Command timed out after 1 seconds; it was stopped with every process it started.");
  EXPECT_FALSE(tools.calls->contains("t"));
  const std::string group = streamed("t").substr(0, streamed("t").find('\n'));
  if (!group.empty()) { // a machine too busy to start the shell within the second has nothing to end
    EXPECT_TRUE(eventually([&] { return !group_alive(std::stoi(group)); }));
  }
}

TEST_F(CommandRun, TheChildsInputIsNotThisProcesssInput) {
  morvane::workspace_executor::testing::OpenPipeAsStdin held_open;
  auto result = run("cat; echo done", std::nullopt, 20);
  EXPECT_EQ(text_of(result), "done");
}

TEST_F(CommandRun, TwoRunsUnderOneIdOnlyTheLaterIsStopped) {
  auto first = start("sleep 1; echo first", "same");
  ASSERT_TRUE(eventually([&] { return tools.calls->contains("same"); }));
  auto second = start("echo $$; sleep 100", "same");
  ASSERT_TRUE(eventually([&] { return !streamed("same").empty(); }));
  morvane::commands::youtube::abort_tool(tools, "same");
  morvane::commands::youtube::abort_tool(tools, "same"); // twice: the second finds nothing
  EXPECT_EQ(text_of(second.get()).rfind("ERR:", 0), 0u);
  EXPECT_EQ(text_of(first.get()), "first");
  morvane::commands::youtube::abort_tool(tools, "no-such-call");
  morvane::commands::youtube::abort_all_tools(tools);
  EXPECT_EQ(tools.calls->size(), 0u);
}

// As the agent loop calls it: the call is registered under its id for its chat with the call's own token. The run
// takes that entry over without cancelling the call and keeps the chat, so stopping the chat stops the command;
// cancelling the call itself ends the run too.
TEST_F(CommandRun, TheRunTakesOverTheCallsEntryAndKeepsItsChat) {
  const morvane::CancellationToken call;
  tools.calls->insert("agent-call", call, "chat-1");
  sys::ExecuteCommandArgs args;
  args.command = "echo started; sleep 100";
  args.call_id = "agent-call";
  auto running = std::async(std::launch::async,
                            [&] { return sys::execute_command(args, here, harness.handle(), *tools.calls, call); });
  ASSERT_TRUE(eventually([&] { return !streamed("agent-call").empty(); }));
  EXPECT_FALSE(call.cancelled());
  EXPECT_EQ(tools.calls->chat_of("agent-call"), "chat-1");
  EXPECT_EQ(tools.calls->abort_chat("chat-1"), 1u);
  EXPECT_EQ(text_of(running.get()), "ERR:started\n\nWarning: Command execution cancelled manually by user");
  EXPECT_FALSE(call.cancelled());

  const morvane::CancellationToken abandoned;
  args.call_id = "other";
  auto left = std::async(std::launch::async,
                         [&] { return sys::execute_command(args, here, harness.handle(), *tools.calls, abandoned); });
  ASSERT_TRUE(eventually([&] { return !streamed("other").empty(); }));
  abandoned.cancel();
  EXPECT_THROW(left.get(), morvane::Cancelled);
  EXPECT_FALSE(tools.calls->contains("other"));
}

TEST(RewriteRecursiveGrep, RewritesOnlyRecursiveGreps) {
  const std::string ex = "grep --exclude-dir={.git,node_modules,dist,build,target,.next,.cache,vendor,bin,obj,out} ";
  struct Case {
    std::string command, expected;
  };
  const Case cases[] = {
      {"grep -rn foo .", ex + "-rn foo ."},
      {"  grep -R x .", "  " + ex + "-R x ."},
      {"cat a | grep -R x", "cat a | " + ex + "-R x"},
      {"grep -rn --exclude-dir=x foo .", "grep -rn --exclude-dir=x foo ."},
      {"grep foo bar", "grep foo bar"},
      {"grep -r x . | egrep y", ex + "-r x . | e" + ex + "y"},
      {"ls -r | egrep x", "ls -r | egrep x"},
      {"egrep -r x", "egrep -r x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sys::rewrite_recursive_grep(c.command), c.expected) << c.command;
}

TEST_F(CommandRun, ARecursiveGrepSkipsDependencyFolders) {
  for (const char* folder : {"src", "node_modules/pkg", ".git"}) {
    std::filesystem::create_directories(temp.path() / folder);
    std::ofstream(temp.path() / folder / "f.txt") << "needle\n";
  }
  EXPECT_EQ(text_of(run("grep -rn needle . | sort")), "./src/f.txt:1:needle");
}

} // namespace
