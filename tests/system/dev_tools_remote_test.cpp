// The developer tools' SSH bodies against a real sshd on 127.0.0.1 (the "host" is this machine): linters, test
// runners and npm on fixture projects in the remote workspace, ports in both listing forms, and kill.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "system/dev_tools_support.hpp"
#include "system/env_vars.hpp"
#include "system/lint.hpp"
#include "system/npm.hpp"
#include "system/processes.hpp"
#include "system/test_runner.hpp"
#include "workspace/remote_executor.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::write_file;
using morvane::workspace_executor::RemoteExecutor;

using morvane::test_support::kOfflineNpmrc;

class RemoteDevTools : public ::testing::Test {
protected:
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  std::unique_ptr<RemoteExecutor> executor;

  void SetUp() override {
    RemoteExecutor::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server.port();
    settings.user = server.user();
    settings.working_dir = server.workspace().string();
    executor = std::make_unique<RemoteExecutor>(settings);
  }
  fs::path at(const std::string& name) const { return server.workspace() / name; }
};

TEST_F(RemoteDevTools, LintTestsAndNpmOnFixtureProjects) {
  morvane::test_support::write_js_project(at("web"));
  write_file(at("web/.npmrc"), kOfflineNpmrc);
  write_file(at("web/bad.js"), "const unused = 1;\nconsole.log('x');\n");
  // The project's package.json chooses ESLint; the files named are the ones linted.
  write_file(at("web/other.js"), "const unused = 1;\n");
  auto eslint = sys::lint(sys::LintArgs{"web", std::nullopt, std::vector<std::string>{"bad.js"}}, *executor);
  ASSERT_TRUE(eslint.has_value()) << eslint.error().message;
  EXPECT_EQ(eslint->linter, "eslint");
  EXPECT_EQ(eslint->error_count, 1U) << eslint->output;
  EXPECT_EQ(eslint->warning_count, 1U);
  EXPECT_EQ(morvane::test_support::read_file(at("web/bad.js")), "const unused = 1;\nconsole.log('x');\n");

  // The project's own markers choose the runner, as on this machine.
  morvane::test_support::write_js_project(at("jest"));
  write_file(at("jest/.npmrc"), kOfflineNpmrc);
  write_file(at("jest/package.json"), R"({"name":"jest-fixture","private":true})");
  write_file(at("jest/math.test.js"), "test('adds', () => expect(1 + 1).toBe(2));\n");
  auto jest = sys::run_tests(sys::RunTestsArgs{"jest", std::nullopt}, *executor);
  ASSERT_TRUE(jest.has_value()) << jest.error().message;
  EXPECT_EQ(jest->framework, "jest");
  EXPECT_EQ(jest->passed, 1U) << jest->output;
  EXPECT_EQ(jest->exit_code, 0);

  // A crate in the workspace folder: cargo runs the tests, and Clippy lints it when named.
  morvane::test_support::write_crate(server.workspace());
  auto cargo = sys::run_tests(sys::RunTestsArgs{}, *executor);
  ASSERT_TRUE(cargo.has_value()) << cargo.error().message;
  EXPECT_EQ(cargo->framework, "cargo");
  EXPECT_EQ(std::make_pair(cargo->passed, cargo->failed), std::make_pair(1UL, 1UL)) << cargo->output;
  EXPECT_EQ(cargo->exit_code, 101);
  auto clippy = sys::lint(sys::LintArgs{std::nullopt, "clippy", std::nullopt}, *executor);
  ASSERT_TRUE(clippy.has_value()) << clippy.error().message;
  EXPECT_EQ(clippy->linter, "clippy");
  EXPECT_EQ(clippy->warning_count, 3U) << clippy->output;

  // A specification with a space and a quote reaches npm as one argument.
  write_file(at("app/package.json"), R"({"name":"app","version":"1.0.0","private":true})");
  write_file(at("app/.npmrc"), kOfflineNpmrc);
  write_file(at("dep a'q/package.json"), R"({"name":"dep-a","version":"2.0.0"})");
  auto installed =
      sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"../dep a'q"}, "app", true}, *executor);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(installed->message, "Installed 1 package(s): ../dep a'q");
  auto listed = sys::npm_list("app", *executor);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<sys::NpmPackage>{{"dep-a", "2.0.0", false}}));
  EXPECT_EQ(sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"-g"}, "app", std::nullopt}, *executor)
                .error()
                .message,
            "Package specification '-g' begins with '-' and would be read as an npm option");
  auto failed =
      sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"../absent"}, "app", std::nullopt}, *executor);
  ASSERT_FALSE(failed.has_value());
  const std::string_view message = failed.error().message;
  EXPECT_TRUE(message.starts_with("npm install failed: ") &&
              morvane::test_support::npm_error_begins(message.substr(20)))
      << message;
}

TEST_F(RemoteDevTools, PortsProcessesAndKill) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  // lsof's table while something listens.
  auto listening = sys::port_check(port, *executor);
  ASSERT_TRUE(listening.has_value()) << listening.error().message;
  EXPECT_EQ(listening->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(listening->process_name.has_value());
  ::close(socket);
  // lsof finds nothing and fails: nothing listens.
  auto free_port = sys::port_check(port, *executor);
  ASSERT_TRUE(free_port.has_value()) << free_port.error().message;
  EXPECT_EQ(*free_port, (sys::PortCheckResult{port, false, std::nullopt, std::nullopt}));

  // A child to signal.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sys::kill_process(static_cast<std::uint32_t>(child), false, *executor).has_value());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  auto gone = sys::kill_process(static_cast<std::uint32_t>(child), true, *executor);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("Failed to kill process " + std::to_string(child) + ": "))
      << gone.error().message;
}

TEST_F(RemoteDevTools, ExecutorFailuresPassThroughUnchanged) {
  server.stop();
  const std::string failure = executor->exec("true", std::nullopt, {}, morvane::never_cancelled()).error().message;
  EXPECT_EQ(sys::lint(sys::LintArgs{}, *executor).error().message, failure);
  EXPECT_EQ(sys::run_tests(sys::RunTestsArgs{std::nullopt, "pytest"}, *executor).error().message, failure);
  EXPECT_EQ(sys::port_check(80, *executor).error().message, failure);
  EXPECT_EQ(sys::list_env_vars(std::nullopt, *executor).error().message,
            executor->exists(".env", morvane::never_cancelled()).error().message);
}

} // namespace
