// The Python runner with the real python3: locally in a temporary workspace (results and error hints, refusals,
// the cap, the deadline and cancellation ending the whole process group, live events), and on an SSH workspace
// against the test's own sshd (the private script folder, long scripts, the cut, the time limit).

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

#include "runners_support.hpp"
#include "shell/harness.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/python_runner.hpp"
#include "system/saved_python.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/process_support.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::commands::system {
namespace {

using morvane::shell::testing::eventually;
using test_support::TempFolder;

// Folds both outcomes into one string, so a table can compare answers and errors alike; the "ERR:"
// prefix keeps a failure from matching a successful answer with the same words.
std::string text_of(const Result<std::string>& result) {
  return result ? *result : "ERR:" + result.error().message;
}

// True while a process of that id lives (a zombie counts as ended).
bool process_alive(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  // A missing or unreadable stat file means that the process is gone and already reaped.
  if (!std::getline(in, line))
    return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // some, hence the search from the right. In "123 (sleep) S 1" the last ')' is at index 10 and
  // the state at index 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Starts a sleeping grandchild and prints its id first, so a test can see that the whole group ended.
constexpr const char* kGrandchild = "child = subprocess.Popen(['sleep', '60'])\nprint('pid', child.pid, flush=True)\n";

// Returns the digits between "pid " and the end of that line, or an empty string while the line
// has not been seen. For "pid 4711\n" the newline is at 8, so the length is 8 - 0 - 4 = 4.
std::string grandchild_of(const std::string& output) {
  const auto at = output.find("pid ");
  return at == std::string::npos ? std::string() : output.substr(at + 4, output.find('\n', at) - at - 4);
}

std::string timeout_text(std::uint64_t limit) {
  return "Python execution timed out after " + std::to_string(limit) +
         " seconds. If running compute-heavy code, consider increasing timeout_secs.";
}

// A time limit that a script printing at once meets before its deadline: the import line alone takes seconds on a
// busy machine, so the limit is three times what a run of `pass` takes now, and two seconds more.
template <class RunPass> std::uint64_t limit_after_start(RunPass run_pass) {
  const auto start = std::chrono::steady_clock::now();
  // The measuring run has to succeed, otherwise its duration says nothing about how long a start
  // takes.
  EXPECT_EQ(text_of(run_pass()), "Success (no output)");
  // The cast drops the fraction: 1.9 seconds count as 1 and give a limit of 5. A run below one
  // second counts as 0, and the added two seconds keep its limit from being zero.
  const auto taken = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint64_t>(3 * taken.count() + 2);
}

// An application whose "cmd-output" events the test reads back.
class EventsTest : public ::testing::Test {
protected:
  morvane::shell::testing::Harness harness;

  void SetUp() override { harness.start(morvane::shell::Builder()); }

  // Returns the text streamed so far for one call id. Each call moves the new deliveries into
  // received_ and rebuilds the text from everything kept there, so it can be polled, and asking
  // for one id does not lose the events of another.
  std::string streamed(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    for (auto& delivery : harness.shell->take_deliveries()) {
      if (delivery.window == "main" && delivery.event == "cmd-output")
        received_.push_back(nlohmann::json::parse(delivery.payload));
    }
    std::string all;
    for (const auto& payload : received_) {
      // An event without a call id reads as an empty one here, so it does not end up under
      // "unknown"; that word has to come from the event itself.
      if (payload.value("call_id", "") == call_id)
        all += payload.value("text", "");
    }
    return all;
  }

private:
  // Held while deliveries are taken and while received_ is read, so overlapping calls cannot mix
  // up the order of the pieces.
  std::mutex mutex_;
  std::vector<nlohmann::json> received_;
};

// Runs scripts on this machine with a temporary folder as the workspace; the events are read
// through the base class.
class PythonLocal : public EventsTest {
protected:
  TempFolder temp{"morvane-py"};
  std::string ws;

  void SetUp() override {
    // This override hides the base one, so the harness has to be started here before run() asks
    // for its handle.
    EventsTest::SetUp();
    runners_test::clear_runner_tables();
    // Resolves symbolic links, because os.getcwd() and the boundary message report the resolved
    // path and the tests compare whole strings with it.
    ws = std::filesystem::canonical(temp.path()).string();
  }
  Result<std::string> run(ExecutePythonArgs args, const CancellationToken& token = never_cancelled()) {
    return execute_python(harness.handle(), args, std::make_shared<workspace_executor::LocalExecutor>(ws), token);
  }
  Result<std::string> run_code(const std::string& code) { return run(ExecutePythonArgs{.code = code}); }
};

TEST_F(PythonLocal, ResultsAndErrorHints) {
  // Standard input must be /dev/null even when this process's own stays open.
  workspace_executor::testing::OpenPipeAsStdin open_stdin;
  // An empty `contains` or `ends` holds for every answer, since an empty string is found at
  // position 0 and ends any text; a row fills in just the parts it cares about.
  struct Case {
    std::string code;
    std::string starts;        // the answer begins with this...
    std::string contains = ""; // ...holds this...
    std::string ends = "";     // ...and ends with this
  };
  const Case cases[] = {
      {"print('  hi  ')", "hi", "", "hi"},
      {"print(json.dumps(math.pi > 3), xmlrpc.__name__)", "true xmlrpc"}, // the import line came first
      {"pass", "Success (no output)"},
      {"print(repr(sys.stdin.read()))", "''"},
      {"print('warn', file=sys.stderr)", "[STDERR]:\nwarn", "", "warn"},
      {"sys.stdout.buffer.write(b'a\\xffb\\n')", "a\xEF\xBF\xBD"
                                                 "b"},
      {"print('o'); sys.exit(3)", "ERR:Python Error (exit code 3):\n\n\nStdout:\no", "", "o"},
      {"import signal; os.kill(os.getpid(), signal.SIGKILL)", "ERR:Python Error (exit code -1):\n"},
      {"import numpy_absent_here",
       "ERR:Python Error: ModuleNotFoundError: No module named 'numpy_absent_here'\n\nTo install: pip3 install "
       "numpy_absent_here\n\nFull stderr:\nTraceback",
       "line 3"},
      {"raise ModuleNotFoundError('No module named \"dq_mod\"')",
       "ERR:Python Error: ModuleNotFoundError: No module named 'dq_mod'\n\nTo install: pip3 install dq_mod\n\n"},
      {"raise ModuleNotFoundError('No module named bare')",
       "ERR:Python Error: ModuleNotFoundError: No module named 'unknown'\n\nTo install: pip3 install unknown\n\n"},
      {"print('before')\nx = = 1", "ERR:Python SyntaxError (exit code 1):\n", "line 4", "\n\nStdout:\n"},
      {"x = = 1", "ERR:Python SyntaxError (exit code 1):\n", "line 3"},
      {"if True:\nx = 1", "ERR:Python IndentationError (exit code 1):\n", "IndentationError",
       "\n\nCheck for inconsistent use of tabs and spaces."},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(run_code(c.code));
    EXPECT_TRUE(got.starts_with(c.starts)) << c.code << "\n" << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.code << "\n" << got;
    EXPECT_TRUE(got.ends_with(c.ends)) << c.code << "\n" << got;
  }
}

TEST_F(PythonLocal, ChoosingTheCodeSavingItAndRefusals) {
  std::filesystem::create_directories(temp.path() / "sub");
  // Has to be stored before the table runs, since two rows refer to "greet".
  ASSERT_TRUE(save_python_code("greet", std::nullopt, "print('saved')").has_value());
  struct Case {
    ExecutePythonArgs args;
    std::string expected;
  };
  // Given both, the code passed in wins over the saved script. The pattern check reads plain text,
  // so even a comment holding "fork bomb" is refused. Relative folders start at the workspace, and
  // ".." is refused with its resolved path in the message.
  const Case cases[] = {
      {{}, "ERR:Either 'code' or 'saved_python_name' must be provided."},
      {{.saved_python_name = "greet"}, "saved"},
      {{.code = "print('own')", .saved_python_name = "greet"}, "own"},
      {{.saved_python_name = "absent"}, "ERR:Saved Python 'absent' not found in database."},
      // Saved first, then refused: the script stays saved.
      {{.code = "# no fork bomb here\nprint(1)", .save_as = "kept"},
       "ERR:Blocked: Code contains a dangerous pattern: 'fork bomb'. This tool does not allow destructive operations."},
      {{.code = "shutil.rmtree(\"/tmp/x\")"},
       "ERR:Blocked: Code contains a dangerous pattern: 'shutil.rmtree(\"/'. This tool does not allow destructive "
       "operations."},
      {{.code = "print(os.getcwd())", .cwd = "sub"}, ws + "/sub"},
      {{.code = "print(1)", .cwd = "missing"}, "ERR:Error: Target directory does not exist: " + ws + "/missing"},
      {{.code = "print(1)", .cwd = ".."},
       "ERR:Security: Target directory '" + std::filesystem::canonical(temp.path().parent_path()).string() +
           "' is outside the workspace boundary '" + ws + "'. Command blocked."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(run(c.args)), c.expected) << c.args.code.value_or("") << c.args.cwd.value_or("");
  // The inner optional is empty when no such script exists; "NONE" tells that apart from a failed
  // read, which would show as "ERR:".
  EXPECT_EQ(text_of(read_saved_python_code("kept").map([](auto code) { return code.value_or("NONE"); })),
            "# no fork bomb here\nprint(1)");
}

TEST_F(PythonLocal, TheCapEndsTheWholeGroupAndAnswersTheOutputSoFar) {
  // The loop offers 4000 lines of 50 bytes, 200,000 in all, which is more than the cap. The sleep
  // after it keeps the script, and the child started before it, from ending by themselves soon
  // after.
  const auto got = run_code(std::string(kGrandchild) +
                            "print('e', file=sys.stderr)\nfor i in range(4000):\n    print('x' * 49)\ntime.sleep(30)");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Hitting the cap counts as a success: the answer ends on a complete line followed by the note.
  EXPECT_TRUE(got->ends_with(std::string(49, 'x') + "\n" + std::string(kPythonTruncationNote)));
  EXPECT_GT(got->size(), kPythonOutputCap);
  // The 200 bytes leave room for the line that crosses the cap and for the note; a larger answer
  // would mean that reading went on.
  EXPECT_LT(got->size(), kPythonOutputCap + 200);
  // The script did write to standard error, but a capped answer carries standard output alone.
  EXPECT_EQ(got->find("[STDERR]"), std::string::npos);
  const std::string pid = grandchild_of(*got);
  ASSERT_FALSE(pid.empty());
  // Polled, because the child may take a moment to disappear after the answer is back.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

TEST_F(PythonLocal, TheDeadlineEndsTheGroupAfterTheLinesWereStreamed) {
  const std::uint64_t limit = limit_after_start([&] { return run_code("pass"); });
  // The sleep of 600 seconds far exceeds the limit, and both prints flush so that their lines
  // leave Python's buffers before the deadline.
  ExecutePythonArgs args{.code = std::string(kGrandchild) + "print('oops', file=sys.stderr, flush=True)\n"
                                                            "time.sleep(600)",
                         .timeout_secs = limit,
                         .call_id = "py1"};
  // The answer is the time limit message alone; what the script printed before it can be read just
  // from the events.
  EXPECT_EQ(text_of(run(args)), "ERR:" + timeout_text(limit));
  // Sent before the answer; delivered a moment later.
  ASSERT_TRUE(eventually([&] { return streamed("py1").find("[STDERR]: oops\n") != std::string::npos; }))
      << streamed("py1");
  const std::string events = streamed("py1");
  // The process id has to come from the events here, as the answer does not contain it.
  const std::string pid = grandchild_of(events);
  ASSERT_FALSE(pid.empty()) << events;
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;

  // Without a call id the events go out as "unknown".
  EXPECT_EQ(text_of(run_code("print('a')")), "a");
  EXPECT_TRUE(eventually([&] { return streamed("unknown") == "a\n"; })) << streamed("unknown");
}

TEST_F(PythonLocal, CancellingEndsTheGroup) {
  CancellationToken token;
  // run() blocks until the script ends, so it needs a thread of its own while the test cancels.
  // The future is declared after the token and its destructor waits for the thread, so the
  // captured token outlives the run even when an assertion leaves the test early.
  auto running = std::async(std::launch::async, [&] {
    return run(ExecutePythonArgs{.code = std::string(kGrandchild) + "time.sleep(30)", .call_id = "py2"}, token);
  });
  // The import line can take many seconds on a busy machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Cancelling before the id has been seen would leave nothing to check, so the test waits until
  // the child has surely started.
  while (grandchild_of(streamed("py2")).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string pid = grandchild_of(streamed("py2"));
  ASSERT_FALSE(pid.empty());
  token.cancel();
  // Cancellation leaves the runner as an exception, not as an error result, and the future passes
  // it on to this thread.
  EXPECT_THROW(running.get(), Cancelled);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

TEST_F(PythonLocal, AStandardErrorFloodIsKeptToABoundedSize) {
  // Writes 300 lines of 10,000 bytes, 3,000,000 in all, and exits with 1 so that the answer is an
  // error carrying standard error.
  const auto got = run_code("for i in range(300):\n    sys.stderr.write('e' * 9999 + '\\n')\nsys.exit(1)");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("Python Error (exit code 1):\neeee"));
  // About a third of what was written may remain, which shows that the text is cut and not
  // collected whole.
  EXPECT_LT(got.error().message.size(), 1'100'000u);
}

// Runs the same tool over SSH. Since the server is on this machine, the tests can look at the
// host's files directly.
class PythonRemote : public EventsTest {
protected:
  // Declared before the members that use it: they are set up in this order and destroyed in
  // reverse, so the fixture lets go of its executor while the server still exists.
  test_support::SshServer server;
  test_support::ScopedEnv home{"HOME", server.home().c_str()};
  std::shared_ptr<workspace_executor::RemoteExecutor> executor;

  void SetUp() override {
    EventsTest::SetUp();
    workspace_executor::RemoteExecutor::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.user = server.user();
    settings.working_dir = server.workspace().string();
    // One executor serves all runs of a test, whereas the local fixture makes a new one for each
    // run.
    executor = std::make_shared<workspace_executor::RemoteExecutor>(settings);
  }
  Result<std::string> run(ExecutePythonArgs args, const CancellationToken& token = never_cancelled()) {
    return execute_python(harness.handle(), args, executor, token);
  }
};

TEST_F(PythonRemote, ResultsErrorHintsAndThePrivateFolder) {
  std::filesystem::create_directories(server.workspace() / "sub");
  struct Case {
    ExecutePythonArgs args;
    std::string starts;
    std::string contains = "";
  };
  // The wording and the line numbers match those of a local run. In the last row the script reads
  // itself: the import lines, one newline and the 90 characters of the code, with nothing
  // appended.
  const Case cases[] = {
      {{.code = "print('hi', os.getcwd())"}, "hi " + server.workspace().string()},
      {{.code = "print(os.getcwd())", .cwd = "sub"}, (server.workspace() / "sub").string()},
      {{.code = "print('o'); print('e', file=sys.stderr); sys.exit(3)"},
       "ERR:Python Error (exit code 3):\ne\n\nStdout:\no"},
      {{.code = "import numpy_absent_here"},
       "ERR:Python Error: ModuleNotFoundError: No module named 'numpy_absent_here'\n\nTo install: pip3 install "
       "numpy_absent_here\n\nFull stderr:\n"},
      {{.code = "x = = 1"}, "ERR:Python SyntaxError (exit code 1):\n", "line 3"},
      {{.code = "if True:\nx = 1"}, "ERR:Python IndentationError (exit code 1):\n"},
      {{.code = "fork bomb"}, "ERR:Blocked: Code contains a dangerous pattern: 'fork bomb'."},
      // The script's folder is private, and the whole script arrived.
      {{.code = "print(oct(os.stat(os.path.dirname(__file__)).st_mode & 0o777), len(open(__file__).read()))"},
       "0o700 " + std::to_string(PYTHON_IMPORT_PRELUDE.size() + 1 + 90)},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(run(c.args));
    EXPECT_TRUE(got.starts_with(c.starts)) << c.args.code.value_or("") << "\n" << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << got;
  }
}

TEST_F(PythonRemote, AScriptLongerThanOneCommandLineRunsAndLeavesNoFolder) {
  // 600 KB of code: several pieces, each far beyond nothing, together beyond any single command line.
  const std::string filler = "# " + std::string(600'000, 'x') + "\n";
  // The script prints its own path first and its length second, so one answer shows both where it
  // ran and whether every piece arrived.
  const auto got =
      run(ExecutePythonArgs{.code = filler + "print(__file__)\nprint(len(open(__file__).read()))", .call_id = "r1"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const std::string path = got->substr(0, got->find('\n'));
  EXPECT_TRUE(path.find("/morvane-py.") != std::string::npos) << path;
  // The 49 is the length of the two print lines with the newline between them (15 + 1 + 33), and
  // the filler adds 600,003.
  EXPECT_EQ(got->substr(got->find('\n') + 1), std::to_string(PYTHON_IMPORT_PRELUDE.size() + 1 + filler.size() + 49));
  // Removing the script file alone would not pass; its folder has to be gone as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path())) << path;
  // The events keep the final newline that the answer has trimmed off.
  EXPECT_TRUE(eventually([&] { return streamed("r1") == *got + "\n"; })) << streamed("r1");
}

// As on this machine, output past the cap stops the run, which answers the output so far; standard error's lines
// are marked in the events.
TEST_F(PythonRemote, TheCapStopsTheRunAndTheTimeLimitRemovesTheFolder) {
  const auto got = run(ExecutePythonArgs{
      .code = "print('e', file=sys.stderr)\nfor i in range(4000):\n    print('x' * 49)\ntime.sleep(30)",
      .call_id = "r0"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->ends_with(std::string(49, 'x') + "\n" + std::string(kPythonTruncationNote)));
  EXPECT_GT(got->size(), kPythonOutputCap);
  EXPECT_LT(got->size(), kPythonOutputCap + 200);
  EXPECT_EQ(got->find("[STDERR]"), std::string::npos);
  // The same line that is absent from the capped answer still has to reach the events, with its
  // mark.
  EXPECT_TRUE(eventually([&] { return streamed("r0").find("[STDERR]: e\n") != std::string::npos; }));

  // Measured through the same executor, so the cost of going over SSH is part of the limit.
  const std::uint64_t limit = limit_after_start([&] { return run(ExecutePythonArgs{.code = "pass"}); });
  EXPECT_EQ(text_of(run(ExecutePythonArgs{
                .code = "print(__file__, flush=True)\ntime.sleep(600)", .timeout_secs = limit, .call_id = "r2"})),
            "ERR:" + timeout_text(limit));
  ASSERT_TRUE(eventually([&] { return streamed("r2").find("/script.py\n") != std::string::npos; })) << streamed("r2");
  const std::string events = streamed("r2");
  // The script printed its path as its first line, which is the one way for the test to learn the
  // folder's name after a timeout.
  const std::filesystem::path script(events.substr(0, events.find('\n')));
  // Checked once without polling: a run that has answered with a timeout must already have cleaned
  // up.
  EXPECT_FALSE(std::filesystem::exists(script.parent_path())) << script;
}

TEST_F(PythonRemote, ACancelledRunStillRemovesItsFolder) {
  CancellationToken token;
  auto running = std::async(std::launch::async, [&] {
    return run(ExecutePythonArgs{.code = "print(__file__, flush=True)\ntime.sleep(600)", .call_id = "r3"}, token);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits for the whole path including the line end, since a cut path would point the later check
  // at the wrong folder.
  while (streamed("r3").find("/script.py\n") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string events = streamed("r3");
  ASSERT_NE(events.find("/script.py\n"), std::string::npos) << events;
  const std::filesystem::path folder = std::filesystem::path(events.substr(0, events.find('\n'))).parent_path();
  token.cancel();
  EXPECT_THROW(running.get(), Cancelled);
  // Polled, unlike after a timeout, because the exception may arrive before the folder is removed.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); })) << folder;
}

} // namespace
} // namespace morvane::commands::system
