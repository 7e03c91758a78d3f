#pragma once

// One table of cases for a tool body on both kinds of workspace: a folder of this machine through a local executor,
// and the workspace folder of the test's own sshd through an SSH executor (the "host" is this machine, so a test
// writes and reads the remote files directly). Each body is written once against the executor, so each case holds
// on both sides; where a failure's wording comes from the side's own system, a case says so.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "workspace/executor.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::test_support {

enum class Side { here, over_ssh };

class BothWays : public ::testing::TestWithParam<Side> {
protected:
  void SetUp() override {
    if (GetParam() == Side::here) {
      executor = std::make_shared<workspace_executor::LocalExecutor>(local.path().string());
      return;
    }
    server.emplace();
    home.emplace("HOME", server->home().c_str());
    workspace_executor::RemoteExecutor::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = server->port();
    settings.user = server->user();
    settings.working_dir = server->workspace().string();
    executor = std::make_shared<workspace_executor::RemoteExecutor>(settings);
  }

  bool here() const { return GetParam() == Side::here; }
  // The workspace folder as this machine sees it.
  std::filesystem::path root() const { return here() ? local.path() : server->workspace(); }
  std::filesystem::path at(const std::string& path) const { return root() / path; }

  TempFolder local{"morvane-both-ways"};
  std::optional<SshServer> server;
  std::optional<ScopedEnv> home;
  std::shared_ptr<workspace_executor::WorkspaceExecutor> executor;
};

inline std::string side_name(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::here ? "Here" : "OverSsh";
}

} // namespace morvane::test_support

#define MORVANE_BOTH_WAYS(Suite)                                                                                       \
  INSTANTIATE_TEST_SUITE_P(                                                                                            \
      Sides, Suite, ::testing::Values(::morvane::test_support::Side::here, ::morvane::test_support::Side::over_ssh),   \
      ::morvane::test_support::side_name)
