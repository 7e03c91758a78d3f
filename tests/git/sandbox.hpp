#pragma once

// A temporary place for real git: a work tree and a bare repository as its remote, a private HOME and global git
// configuration, fixed author and dates. The operations run through a workspace executor on the work tree: a local
// one, or with `remote` one connected to the test's own sshd on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "workspace/executor.hpp"

namespace morvane::git::testing {

// Runs git in `folder` and expects success; its standard output.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args);

class Sandbox {
public:
  // `remote`: also start an sshd and connect an executor to the work tree; its sessions' shells run `startup_script`
  // before every command (test_support::SshServer::Options). XDG_DATA_HOME (where SSH host keys are remembered) moves
  // into the sandbox unless `keep_data_home` (a test whose application owns that folder).
  explicit Sandbox(bool remote, bool keep_data_home = false, std::string startup_script = {});
  ~Sandbox();

  const std::filesystem::path& root() const { return root_.path(); }
  // The work tree (a repository with one commit of a.txt "one\n" on branch main).
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path bare() const { return root() / "remote.git"; }

  std::string git(std::vector<std::string> args) const { return testing::git(work(), std::move(args)); }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const { return std::filesystem::exists(work() / name); }

  bool is_remote() const { return server_ != nullptr; }
  // The sshd of a remote sandbox.
  std::uint16_t ssh_port() const { return server_->port(); }
  const std::string& ssh_user() const { return server_->user(); }
  // The executor of the work tree.
  Executor& executor() const { return *executor_; }
  std::shared_ptr<Executor> shared_executor() const { return executor_; }
  // A new executor of the sandbox's kind for another folder.
  std::shared_ptr<Executor> executor_for(const std::filesystem::path& folder) const;
  // Ends the sshd of a remote sandbox and every connection it serves.
  void stop_server() const { server_->stop(); }

private:
  test_support::TempFolder root_{"morvane-git"};
  std::unique_ptr<test_support::SshServer> server_;
  std::optional<test_support::ScopedEnv> home_;
  test_support::ScopedEnv global_;
  test_support::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test_support::ScopedEnv author_date_{"GIT_AUTHOR_DATE", "2024-01-02T03:04:05+00:00"};
  test_support::ScopedEnv committer_date_{"GIT_COMMITTER_DATE", "2024-01-02T03:04:05+00:00"};
  std::optional<test_support::ScopedEnv> data_home_;
  std::shared_ptr<Executor> executor_;
};

} // namespace morvane::git::testing
