#include "git/sandbox.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/programs.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"

namespace morvane::git::testing {

namespace fs = std::filesystem;

std::string git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  auto run = test_support::run_program(args);
  EXPECT_EQ(run.exit_code, 0) << args.back() << ": " << run.err;
  return run.out;
}

Sandbox::Sandbox(bool remote, bool keep_data_home, std::string startup_script)
    : global_("GIT_CONFIG_GLOBAL", (root_.path() / "gitconfig").c_str()) {
  if (remote) {
    server_ = std::make_unique<test_support::SshServer>(
        test_support::SshServer::Options{.startup_script = std::move(startup_script)});
    home_.emplace("HOME", server_->home().c_str());
    if (!keep_data_home)
      data_home_.emplace("XDG_DATA_HOME", (root() / "data").c_str());
  } else {
    fs::create_directories(root() / "home");
    home_.emplace("HOME", (root() / "home").c_str());
  }
  test_support::write_file(root() / "gitconfig", "[user]\n\tname = Test Author\n\temail = author@example.com\n"
                                                 "[init]\n\tdefaultBranch = main\n");
  fs::create_directories(work());
  git({"init", "-q"});
  // The remote side's git reads the real user's configuration, not ours: the identity lives in the repository.
  git({"config", "user.name", "Test Author"});
  git({"config", "user.email", "author@example.com"});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  testing::git(root(), {"init", "-q", "--bare", bare().string()});
  git({"remote", "add", "origin", bare().string()});
  executor_ = executor_for(work());
}

Sandbox::~Sandbox() = default;

std::shared_ptr<Executor> Sandbox::executor_for(const fs::path& folder) const {
  if (!server_)
    return std::make_shared<workspace_executor::LocalExecutor>(folder.string());
  workspace_executor::RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server_->port();
  settings.user = server_->user();
  settings.working_dir = folder.string();
  return std::make_shared<workspace_executor::RemoteExecutor>(settings);
}

void Sandbox::write(const std::string& name, const std::string& text) const {
  test_support::write_file(work() / name, text);
}

std::string Sandbox::read(const std::string& name) const {
  return test_support::read_file(work() / name);
}

} // namespace morvane::git::testing
