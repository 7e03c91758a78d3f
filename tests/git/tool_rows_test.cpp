// The git tools inside a running application, through the tool executor's dispatch: a workspace without a remote
// profile runs here, one of an SSH profile through that profile's executor (the test's own sshd), and one whose
// server cannot be reached fails every git tool with the connection's text and runs nothing here.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_harness.hpp"
#include "git/sandbox.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profiles.hpp"
#include "tools/execute_tool.hpp"
#include "workspace/workspace_choice.hpp"

namespace morvane::git {
namespace {

namespace fs = std::filesystem;
namespace profiles = user_settings::workspace_profiles;
namespace tool_executor = commands::tool_executor;
using nlohmann::json;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class GitToolRows : public app::testing::AppTest {};

TEST_F(GitToolRows, LocalSshAndUnreachableWorkspaces) {
  testing::Sandbox box(true, true);
  // The sandbox points HOME at the sshd fixture's client home, whose keys the application's connections use.
  app::testing::AppHarness app;
  app.start();
  const CancellationToken token;
  const std::string repo = fs::canonical(box.work()).string();
  auto run = [&](const std::string& workspace, std::string_view tool, const json& args = json::object()) {
    return tool_executor::execute_tool(tool_executor::ToolContext{app.handle(), workspace, 1, "", nullptr}, tool, args,
                                       token);
  };

  box.write("a.txt", "changed\n");
  auto local = run(repo, "git_status");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ((*local)["repoRoot"], repo);
  EXPECT_EQ((*local)["files"].size(), 1u);

  const user_settings::AppData data{data_folder()};
  auto profile = [&](const std::string& path, std::uint16_t port) {
    profiles::WorkspaceProfile p;
    p.path = path;
    p.name = path;
    p.type = "remote";
    p.remote_host = "127.0.0.1";
    p.remote_port = port;
    p.remote_user = box.ssh_user();
    p.remote_working_dir = repo;
    auto id = profiles::insert_profile(data, p);
    ASSERT_TRUE(id) << id.error().message;
  };

  // No such folder here: only the executor can answer.
  profile("/projects/remote-repo", box.ssh_port());
  auto remote = run("/projects/remote-repo", "git_diff");
  ASSERT_TRUE(remote) << remote.error().message;
  EXPECT_NE(remote->get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(run("/projects/remote-repo", "git_stage", {{"all", true}})->dump(),
            R"({"message":"Staged all changes","success":true})");
  ASSERT_TRUE(run("/projects/remote-repo", "git_commit", {{"message", "through ssh"}}));
  EXPECT_EQ(box.git({"log", "-1", "--format=%s"}), "through ssh\n");

  // A run keeps the executor it chose at its first call: a profile stored for its folder meanwhile is the next
  // run's business.
  const tool_executor::ToolContext run_context{
      app.handle(), repo, 1, "", nullptr, std::make_shared<workspace_executor::WorkspaceChoice>(app.handle(), repo)};
  ASSERT_TRUE(tool_executor::execute_tool(run_context, "git_status", json::object(), token));

  // The same folder as a profile whose server is down: every git tool fails with the connection's text, and none
  // falls back to this machine (where the folder is a repository).
  box.write("a.txt", "changed again\n");
  profile(repo, closed_port());
  auto kept = tool_executor::execute_tool(run_context, "git_diff", json::object(), token);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_NE(kept->get<std::string>().find("+changed again"), std::string::npos);
  std::optional<std::string> failure;
  std::size_t git_tools = 0;
  for (const auto& row : tool_executor::tool_table().rows()) {
    if (!row.name.starts_with("git_"))
      continue;
    ++git_tools;
    const std::string_view tool = row.name;
    auto result = run(repo, tool, {{"message", "m"}, {"file", "a.txt"}, {"all", true}});
    ASSERT_FALSE(result) << tool << " ran: " << result->dump();
    if (!failure)
      failure = result.error().message;
    EXPECT_EQ(result.error().message, *failure) << tool;
  }
  EXPECT_EQ(git_tools, 25u);
  EXPECT_EQ(box.git({"status", "--porcelain"}), " M a.txt\n");
  EXPECT_EQ(box.git({"log", "-1", "--format=%s"}), "through ssh\n");
}

} // namespace
} // namespace morvane::git
