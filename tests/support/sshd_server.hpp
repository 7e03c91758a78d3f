#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/temp_folder.hpp"

namespace morvane::test_support {

// What a chatty ~/.bashrc prints before every command, on both streams, its last line without a line feed: a greeting,
// the load, the warning of a configured locale that is missing. For `SshServer::Options::startup_script`.
inline constexpr const char* kChattyStartupScript =
    "echo 'Welcome to the test host'; echo 'load average: 0.42'; "
    "echo 'bash: warning: setlocale: LC_ALL: cannot change locale' >&2; printf 'no line end'";

// What an account's ~/.bashrc may set above its "not interactive: return" line: options that end a command at its
// first failing step or unset variable, refuse `>` over a file or make a pipe fail with its first stage, a `cd` that
// lists the folder it enters (as many people and version managers write one), an `ls` that adds a line, and an
// expanded alias. For `SshServer::Options::startup_script`.
inline constexpr const char* kStrictStartupScript =
    "set -e; set -u; set -o noclobber; set -o pipefail; cd() { builtin cd \"$@\" && ls; }; "
    "ls() { echo 'Listing:'; command ls \"$@\"; }; shopt -s expand_aliases; alias cat='cat -n'; alias grep='grep -i'";

// A real OpenSSH server on 127.0.0.1, started by the test itself: a temporary folder with the server's own host
// keys, its configuration, its log and authorized_keys, and a client home folder (`home()`) whose .ssh holds the
// user keys. Tests point HOME at `home()` while they connect. Logins are for the user running the test.
//
// Stopping the server also ends the processes serving its open connections (and the commands they run), as a
// restart of a real server's machine would.
class SshServer {
public:
  struct Options {
    // sshd's own limit of session channels per connection (its default is 10).
    int max_sessions = 10;
    // A folder put before this process's PATH in the sessions' PATH, whose programs stand in for the machine's.
    std::string path_first;
    // The server and its sessions held to files' modes, root too (support/file_modes.hpp): a file whose mode
    // denies the user cannot be read over SSH.
    bool held_to_file_modes = false;
    // Shell text every session's shell runs before its command, as a chatty ~/.bashrc does (a greeting, the load, a
    // warning): run through BASH_ENV, which it unsets so that the command's own shells do not run it again.
    std::string startup_script;
  };

  SshServer();
  explicit SshServer(Options options);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The name of the user that logs in (the one running the test).
  const std::string& user() const { return user_; }
  // The client's home folder; its .ssh holds id_ed25519, id_rsa and id_encrypted (passphrase "secret"), all three
  // authorized on the server, and no known_hosts.
  std::filesystem::path home() const { return folder_.path() / "home"; }
  std::filesystem::path ssh_folder() const { return home() / ".ssh"; }
  std::filesystem::path ed25519_key() const { return ssh_folder() / "id_ed25519"; }
  std::filesystem::path rsa_key() const { return ssh_folder() / "id_rsa"; }
  std::filesystem::path encrypted_key() const { return ssh_folder() / "id_encrypted"; }
  // The public host key of a type ("ed25519", "rsa", "ecdsa") as one known_hosts key: "<type name> <base64>".
  std::string host_key(std::string_view type) const;
  // A folder on the "server" for the test to use as a workspace (the server is this machine).
  std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
  // The settings folder ($XDG_CONFIG_HOME) of the server's sessions, empty at first (git's global ignore file is
  // git/ignore in it).
  std::filesystem::path config_home() const { return folder_.path() / "config"; }

  // Everything the server logged so far (sshd -e writes to its standard error).
  std::string log() const;
  // How many lines of the log contain `text`.
  int log_count(std::string_view text) const;

  // Ends the server and every connection it serves; `start` brings it back on the same port.
  void stop();
  void start();

private:
  bool launch();
  void generate_keys();
  void write_config() const;

  Options options_;
  TempFolder folder_{"morvane-sshd"};
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

} // namespace morvane::test_support
