// execute_command, abort_tool and abort_all_tools through the headless program, on this machine and against the
// test's own sshd: the program's standard input carries the protocol, so a child must never read it.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/processes.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace profiles = morvane::user_settings::workspace_profiles;
using morvane::test_support::HeadlessProgram;
using morvane::test_support::processes_gone;
using morvane::test_support::processes_with;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;
using nlohmann::json;

constexpr auto kWait = std::chrono::seconds(20);

std::string text_of(const json& answer) {
  if (answer.contains("ok") && answer["ok"].is_string())
    return answer["ok"].get<std::string>();
  return "ERR:" + answer.value("err", answer.dump());
}

bool saw_output(const HeadlessProgram& program, const std::string& call_id, const std::string& text) {
  for (const auto& payload : program.events("cmd-output")) {
    if (payload.value("call_id", "") == call_id && payload.value("text", "").find(text) != std::string::npos)
      return true;
  }
  return false;
}

TEST(CommandProgram, LocalCommandsAnswerAndStopThroughTheProgram) {
  TempFolder root{"morvane-cmd-program"};
  const std::string ws = fs::canonical(root.path()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});

  // `cat` reads /dev/null, not the program's protocol, so it ends at once.
  EXPECT_EQ(text_of(program.call("execute_command", {{"workspacePath", ws}, {"args", {{"command", "cat; echo done"}}}},
                                 kWait)),
            "done");

  const int running =
      program.send("execute_command",
                   {{"workspacePath", ws}, {"args", {{"command", "echo partial; sleep 100"}, {"call_id", "p1"}}}});
  ASSERT_TRUE(program.wait_for(
      [](const json& line) {
        return line.value("event", "") == "cmd-output" && line["payload"].value("call_id", "") == "p1";
      },
      kWait));
  EXPECT_EQ(program.ok("abort_tool", {{"callId", "p1"}}), json(nullptr));
  const auto answered = program.wait_for([&](const json& line) { return line.value("id", 0) == running; }, kWait);
  ASSERT_TRUE(answered);
  EXPECT_EQ(text_of(program.lines()[*answered]),
            "ERR:partial\n\nWarning: Command execution cancelled manually by user");
  EXPECT_EQ(program.ok("abort_tool", {{"callId", "p1"}}), json(nullptr));
  EXPECT_EQ(program.ok("abort_all_tools", json::object()), json(nullptr));
  EXPECT_EQ(program.finish(), 0);
}

// What a command started ends with it: at its time-out, and when the program exits while it runs. The sleeps carry
// durations no other process uses, so they can be found by their command lines.
TEST(CommandProgram, ACommandEndsWithEverythingItStartedAtItsTimeOutAndAtExit) {
  TempFolder root{"morvane-cmd-program-ends"};
  const std::string ws = fs::canonical(root.path()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const json timed_out = program.call(
      "execute_command",
      {{"workspacePath", ws},
       {"args", {{"command", "sleep 987.125 & while :; do :; done"}, {"call_id", "t1"}, {"timeout_secs", 2}}}},
      kWait);
  EXPECT_EQ(text_of(timed_out), "ERR:Command timed out after 2 seconds; it was stopped with every process it started.");
  EXPECT_TRUE(processes_gone("987.125"));

  program.send("execute_command", {{"workspacePath", ws},
                                   {"args", {{"command", "sleep 987.375 & echo started; wait"}, {"call_id", "x1"}}}});
  ASSERT_TRUE(program.wait_for(
      [](const json& line) {
        return line.value("event", "") == "cmd-output" && line["payload"].value("call_id", "") == "x1";
      },
      kWait));
  ASSERT_GE(processes_with("987.375"), 1);
  const json options{{"deleteDatabase", false},          {"deleteCredentials", false}, {"deleteMcpServers", false},
                     {"deleteWorkspaceProfiles", false}, {"deletePreferences", false}, {"restart", false}};
  program.send("clear_selected_data", {{"options", options}});
  program.finish();
  EXPECT_TRUE(processes_gone("987.375"));
}

// A command leaves processes outside its process group: one in a session of its own that stays its shell's child,
// one that forked away from its parent (an orphan), and one in a new session with an empty environment. Stop, the
// time-out and the program's exit each end all three with the command.
TEST(CommandProgram, ProcessesInSessionsOfTheirOwnEndWithTheCommand) {
  enum class Ending { stop, time_out, exit };
  struct Case {
    const char* name;
    Ending ending;
    std::string tag; // in the sleeps' durations, which no other process uses
  };
  const Case cases[] = {
      {"stop", Ending::stop, "986.1"}, {"time-out", Ending::time_out, "986.2"}, {"exit", Ending::exit, "986.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root{"morvane-cmd-program-setsid"};
    const std::string ws = fs::canonical(root.path()).string();
    HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
    const std::string session = c.tag + "1", orphan = c.tag + "2", bare = c.tag + "3";
    json args = {{"command", "setsid sleep " + session + " & setsid -f sh -c 'exec sleep " + orphan +
                                 "'; setsid env -i sleep " + bare + " & echo started; wait"},
                 {"call_id", "s1"}};
    if (c.ending == Ending::time_out)
      args["timeout_secs"] = 5;
    const int running = program.send("execute_command", {{"workspacePath", ws}, {"args", args}});
    ASSERT_TRUE(program.wait_for([](const json& line) { return line.value("event", "") == "cmd-output"; }, kWait));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline &&
           (processes_with(session) == 0 || processes_with(orphan) == 0 || processes_with(bare) == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(processes_with(session) + processes_with(orphan) + processes_with(bare), 3);

    if (c.ending == Ending::exit) {
      // The program ends on its own while the command runs (as after clearing its data without a restart).
      const json options{{"deleteDatabase", false},          {"deleteCredentials", false}, {"deleteMcpServers", false},
                         {"deleteWorkspaceProfiles", false}, {"deletePreferences", false}, {"restart", false}};
      program.send("clear_selected_data", {{"options", options}});
      program.finish();
    } else {
      if (c.ending == Ending::stop) {
        EXPECT_EQ(program.ok("abort_tool", {{"callId", "s1"}}), json(nullptr));
      }
      const auto answered = program.wait_for([&](const json& line) { return line.value("id", 0) == running; }, kWait);
      ASSERT_TRUE(answered);
      EXPECT_EQ(text_of(program.lines()[*answered]),
                c.ending == Ending::stop
                    ? "ERR:started\n\nWarning: Command execution cancelled manually by user"
                    : "ERR:Command timed out after 5 seconds; it was stopped with every process it started.");
    }
    EXPECT_TRUE(processes_gone(session));
    EXPECT_TRUE(processes_gone(orphan));
    EXPECT_TRUE(processes_gone(bare));
    if (c.ending != Ending::exit) {
      EXPECT_EQ(program.finish(), 0);
    }
  }
}

// The program's own home holds the user keys the server accepts; done before the program starts.
void give_keys(const TempFolder& root, const SshServer& server) {
  fs::create_directories(root.path() / "home");
  fs::copy(server.ssh_folder(), root.path() / "home" / ".ssh", fs::copy_options::recursive);
}

// Stores the remote workspace "/projects/app" on `server` for `program`.
morvane::Result<std::int32_t> add_remote_profile(const HeadlessProgram& program, const SshServer& server) {
  profiles::WorkspaceProfile profile;
  profile.path = "/projects/app";
  profile.name = "remote";
  profile.type = "remote";
  profile.remote_host = "127.0.0.1";
  profile.remote_port = server.port();
  profile.remote_user = server.user();
  profile.remote_working_dir = server.workspace().string();
  return profiles::insert_profile(morvane::user_settings::AppData{program.data_folder()}, profile);
}

TEST(CommandProgram, RemoteCommandsAnswerAndLeaveAuditRows) {
  SshServer server;
  TempFolder root{"morvane-cmd-program-ssh"};
  give_keys(root, server);
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  auto id = add_remote_profile(program, server);
  ASSERT_TRUE(id.has_value()) << id.error().message;

  const auto run = [&](const json& args) {
    return text_of(program.call("execute_command", {{"workspacePath", "/projects/app"}, {"args", args}}, kWait));
  };
  EXPECT_EQ(run({{"command", "echo remote; pwd"}, {"call_id", "r1"}}), "remote\n" + server.workspace().string());
  EXPECT_TRUE(saw_output(program, "r1", "remote"));
  EXPECT_EQ(run({{"command", "echo o; exit 4"}}), "ERR:Command Failed (Code 4):\nStdout: o\n\nStderr: ");
  EXPECT_TRUE(saw_output(program, "unknown", "o"));
  EXPECT_EQ(run({{"command", "shutdown -h now"}}), "ERR:Command blocked by safety filter: shutdown");
  EXPECT_EQ(program.finish(), 0);

  EXPECT_EQ(
      morvane::test_support::sqlite3_query(
          program.database(), "SELECT workspace_id, command, ifnull(exit_code, 'NULL') FROM remote_command_audit"),
      std::to_string(*id) + "|echo remote; pwd|0\n" + std::to_string(*id) + "|echo o; exit 4|4");
}

// The server's side of the connection ends while a command runs: the answer is a failure that names the lost
// connection, with or without output before it, never the output alone as a success.
TEST(CommandProgram, ACommandWhoseConnectionIsLostFailsAndSaysSo) {
  SshServer server;
  TempFolder root{"morvane-cmd-program-lost"};
  give_keys(root, server);
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  ASSERT_TRUE(add_remote_profile(program, server));
  const fs::path started = server.workspace() / "started";

  struct Case {
    std::string command;
    std::string stdout;
  };
  const Case cases[] = {
      {"echo started; sleep 25; echo finished", "started\n"},
      {"touch started; sleep 25; echo finished", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string call_id = "lost-" + std::to_string(++n);
    const int running = program.send("execute_command", {{"workspacePath", "/projects/app"},
                                                         {"args", {{"command", c.command}, {"call_id", call_id}}}});
    if (c.stdout.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(fs::exists(started));
    } else
      ASSERT_TRUE(program.wait_for(
          [&](const json& line) {
            return line.value("event", "") == "cmd-output" && line["payload"].value("call_id", "") == call_id;
          },
          kWait));
    server.stop();
    const auto answered = program.wait_for([&](const json& line) { return line.value("id", 0) == running; }, kWait);
    ASSERT_TRUE(answered);
    EXPECT_EQ(text_of(program.lines()[*answered]),
              "ERR:Command Failed (Code -1):\nStdout: " + c.stdout +
                  "\nStderr: The SSH connection was lost before the command finished.\n");
    server.start();
  }
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
