// A streamed run on both kinds of workspace: a folder of this machine through a local executor, and the workspace
// folder of the test's own sshd through an SSH executor. Each case holds on both sides; what only this machine does
// (ending the process group, refusing a program that cannot start) is said where it is checked.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::workspace_executor {
namespace {

namespace fs = std::filesystem;
using testing::watchdog;

enum class Side { here, over_ssh };

// What a sink was told, in order: a line of a stream, or a tick.
struct Told {
  enum class Kind { out, err, tick } kind;
  std::string line;

  friend bool operator==(const Told&, const Told&) = default;
};

class Streamed : public ::testing::TestWithParam<Side> {
protected:
  void SetUp() override {
    if (here()) {
      executor = std::make_shared<LocalExecutor>(fs::canonical(local.path()).string());
      return;
    }
    server.emplace();
    home.emplace("HOME", server->home().c_str());
    RemoteExecutor::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server->port();
    settings.user = server->user();
    settings.working_dir = server->workspace().string();
    executor = std::make_shared<RemoteExecutor>(settings);
  }

  bool here() const { return GetParam() == Side::here; }
  fs::path root() const { return here() ? fs::canonical(local.path()) : server->workspace(); }

  // Runs `command`, answering false to the line numbered `stop_at` (from 1).
  Result<StreamedRun> run(const StreamCommand& command, std::optional<std::string> folder = std::nullopt,
                          std::optional<std::chrono::seconds> limit = std::nullopt,
                          std::optional<std::size_t> stop_at = std::nullopt,
                          const CancellationToken& token = watchdog(std::chrono::seconds(120))) {
    StreamSink sink{[this, stop_at](Stream stream, const std::string& line) {
                      std::lock_guard lock(mutex_);
                      told_.push_back({stream == Stream::out ? Told::Kind::out : Told::Kind::err, line});
                      return !stop_at || ++lines_ < *stop_at;
                    },
                    [this] {
                      std::lock_guard lock(mutex_);
                      told_.push_back({Told::Kind::tick, ""});
                    }};
    return executor->run_streamed(command, std::move(folder), limit, sink, token);
  }
  Result<StreamedRun> run_line(const std::string& line, std::optional<std::string> folder = std::nullopt) {
    return run(StreamCommand{line, {}}, std::move(folder));
  }

  std::vector<Told> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }
  // The lines of one kind, in order.
  std::vector<std::string> lines(Told::Kind kind) {
    std::vector<std::string> found;
    for (const auto& each : told()) {
      if (each.kind == kind)
        found.push_back(each.line);
    }
    return found;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    told_.clear();
    lines_ = 0;
  }

  test_support::TempFolder local{"morvane-streamed"};
  std::optional<test_support::SshServer> server;
  std::optional<test_support::ScopedEnv> home;
  std::shared_ptr<WorkspaceExecutor> executor;

private:
  std::mutex mutex_;
  std::vector<Told> told_;
  std::size_t lines_ = 0;
};

std::string side_name(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::here ? "Here" : "OverSsh";
}

INSTANTIATE_TEST_SUITE_P(Sides, Streamed, ::testing::Values(Side::here, Side::over_ssh), side_name);

// True once no process of the group is left, within 30 seconds; a zombie not yet reaped still counts.
bool group_ends(int group) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(-group, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_P(Streamed, LinesOfBothStreamsTheExitStatusAndAClosingTick) {
  fs::create_directories(root() / "sub");
  struct Case {
    std::string line;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::int32_t exit_code = 0;
    std::optional<std::string> folder = std::nullopt;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three", {"one", "three"}, {"two"}},
      {"printf 'a\\r\\nb'", {"a", "b"}, {}},
      {"printf 'a\\377b\\n'",
       {"a\xEF\xBF\xBD"
        "b"},
       {}},
      {"true", {}, {}},
      {"echo o; echo e >&2; exit 3", {"o"}, {"e"}, 3},
      {"echo o; kill -9 $$", {"o"}, {}, -1},
      {"pwd", {(root() / "sub").string()}, {}, 0, "sub"},
  };
  for (const auto& c : cases) {
    forget();
    auto ran = run_line(c.line, c.folder);
    ASSERT_TRUE(ran.has_value()) << c.line << ": " << ran.error().message;
    EXPECT_EQ(ran->end, StreamEnd::exited) << c.line;
    EXPECT_EQ(ran->exit_code, c.exit_code) << c.line;
    EXPECT_EQ(lines(Told::Kind::out), c.out) << c.line;
    EXPECT_EQ(lines(Told::Kind::err), c.err) << c.line;
    ASSERT_FALSE(told().empty());
    EXPECT_EQ(told().back().kind, Told::Kind::tick) << c.line;
  }
}

// No shell reads a program's arguments, and its standard input is empty.
TEST_P(Streamed, AProgramGetsItsArgumentsAsGiven) {
  auto ran = run(StreamCommand{{}, {"sh", "-c", "printf '%s|' \"$@\"; cat; echo", "sh", "a b", "$HOME;'x'"}});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(lines(Told::Kind::out), std::vector<std::string>{"a b|$HOME;'x'|"});
}

TEST_P(Streamed, AnEndlessLineComesInPieces) {
  auto ran = run_line("head -c 2500000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  const auto out = lines(Told::Kind::out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], std::string(kStreamLinePiece, 'x'));
  EXPECT_EQ(out[1], std::string(kStreamLinePiece, 'x'));
  EXPECT_EQ(out[2], std::string(500'000, 'x'));
}

// The sink's false ends the run at once: no line comes after it. Here the whole process group is ended.
TEST_P(Streamed, TheSinkStopsTheRun) {
  // A background process of the group holds on here; the remote one ends as its output has nowhere to go.
  const std::string line = here() ? "echo $$; sleep 60 & seq 1 1000000" : "echo $$; seq 1 1000000";
  auto ran = run(StreamCommand{line, {}}, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->end, StreamEnd::stopped);
  EXPECT_EQ(ran->exit_code, -1);
  const auto out = lines(Told::Kind::out);
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.back(), "999");
  EXPECT_EQ(told().back().kind, Told::Kind::tick);
  if (here()) {
    EXPECT_TRUE(group_ends(std::stoi(out.front())));
  }
}

// The lines that came before the limit are told, then the closing tick. Here the whole process group is ended.
TEST_P(Streamed, TheLimitEndsTheRun) {
  auto ran = run(StreamCommand{"echo $$; sleep 20 & wait", {}}, std::nullopt, std::chrono::seconds(3));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->end, StreamEnd::timed_out);
  EXPECT_EQ(ran->exit_code, -1);
  EXPECT_EQ(told().back().kind, Told::Kind::tick);
  const auto out = lines(Told::Kind::out);
  if (here() && !out.empty()) { // a machine too busy to start the shell within the limit has nothing to end
    EXPECT_TRUE(group_ends(std::stoi(out.front())));
  }
}

TEST_P(Streamed, ACancelledRunThrows) {
  CancellationToken token;
  auto running = std::async(std::launch::async, [&] {
    return run(StreamCommand{"echo $$; sleep 20 & wait", {}}, std::nullopt, std::nullopt, std::nullopt, token);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (lines(Told::Kind::out).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto out = lines(Told::Kind::out);
  ASSERT_FALSE(out.empty());
  token.cancel();
  EXPECT_THROW(running.get(), Cancelled);
  if (here()) {
    EXPECT_TRUE(group_ends(std::stoi(out.front())));
  }
}

// A folder outside the workspace: over SSH the executor refuses it before anything runs; here a missing folder is
// a program that never started, told apart by its kind.
TEST_P(Streamed, AFolderThatCannotBeEntered) {
  if (here()) {
    auto missing = run_line("true", "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::not_started);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto absent = run(StreamCommand{{}, {"/nonexistent/program"}});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, ErrorKind::not_started);
    return;
  }
  auto outside = run_line("true", "/etc");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().kind, ErrorKind::not_started);
  EXPECT_NE(outside.error().message.find("outside the workspace root"), std::string::npos) << outside.error().message;
  EXPECT_TRUE(told().empty());
}

} // namespace
} // namespace morvane::workspace_executor
