#pragma once

// What the interface uses to set up an SSH workspace profile: the hosts and keys the user's own SSH installation
// knows, a one-off connection test, folder suggestions on the server, and an early connect of a profile's executor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "workspace/test_connection_params.hpp"
#include "json/record.hpp"

namespace morvane::user_settings {
struct AppData;
} // namespace morvane::user_settings

namespace morvane::workspace_executor {
class ExecutorPool;
} // namespace morvane::workspace_executor

namespace morvane::commands::ssh_discovery {

// One host alias of ~/.ssh/config with the settings that apply to it; a setting no block gives is null.
struct SshHost {
  std::string alias;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;

  static constexpr std::string_view json_name = "SshHost";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("alias", &SshHost::alias),
                      field("host", &SshHost::host),
                      field("port", &SshHost::port),
                      field("user", &SshHost::user),
                      field("identityFile", &SshHost::identity_file),
                      field("proxyJump", &SshHost::proxy_jump)};
  }
};

// One file of ~/.ssh whose name looks like a private key.
struct SshKey {
  std::string path;
  std::string filename;
  std::string key_type; // "Ed25519", "RSA", "ECDSA", "DSA" or "Unknown", guessed from the name
  bool exists = true;

  static constexpr std::string_view json_name = "SshKey";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("path", &SshKey::path), field("filename", &SshKey::filename),
                      field("keyType", &SshKey::key_type), field("exists", &SshKey::exists)};
  }
};

struct TestConnectionResult {
  bool success = false;
  std::string message;
  // From the start of the call to the end of the connection attempt; null when none was made.
  std::optional<std::uint64_t> latency_ms;

  static constexpr std::string_view json_name = "TestConnectionResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &TestConnectionResult::success),
                      field("message", &TestConnectionResult::message),
                      field("latencyMs", &TestConnectionResult::latency_ms)};
  }
};

struct PrewarmResult {
  bool success = false;
  bool already_connected = false;
  std::optional<std::string> os;
  std::string message;

  static constexpr std::string_view json_name = "PrewarmResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &PrewarmResult::success),
                      field("alreadyConnected", &PrewarmResult::already_connected), field("os", &PrewarmResult::os),
                      field("message", &PrewarmResult::message)};
  }
};

// The settings an ssh_config text gives one alias: the first HostName, User, Port and ProxyJump met in the blocks
// that apply (a Port that is no port number counts as unset), and every IdentityFile in file order, "~/" expanded.
struct SshConfigSettings {
  std::optional<std::string> host_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::vector<std::string> identity_files;
  std::optional<std::string> proxy_jump;
};

// Our own ssh_config reader: `Host` blocks with `*`, `?` and `!` patterns, keywords in any letter case written
// "Keyword value" or "Keyword=value", quoted values; `Match` blocks never apply and unknown keywords are passed
// over. Include lines are not followed (the caller leaves them out). Fails when a line has a keyword and no value.
Result<SshConfigSettings> resolve_ssh_config(std::string_view text, std::string_view alias,
                                             const std::filesystem::path& home);

// home/.ssh; nothing when the home folder cannot be determined.
std::optional<std::filesystem::path> ssh_dir();

// The value of a configuration line that begins with `keyword` (any letter case) and one space or tab, trimmed.
std::optional<std::string> strip_keyword(std::string_view line, std::string_view keyword);

// One single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);

Result<std::vector<SshHost>> discover_ssh_hosts();
Result<std::vector<SshKey>> discover_ssh_keys();

// A one-off connection with the given fields: authenticates with a private key and disconnects again.
Result<TestConnectionResult> test_ssh_connection(const TestConnectionParams& params);

// The full paths of the server's folders that match the folder text typed so far (a one-off connection).
Result<std::vector<std::string>> list_remote_directories(const std::string& host, std::uint16_t port,
                                                         const std::string& user,
                                                         const std::optional<std::string>& identity_file,
                                                         const std::string& path);

// Connects the pooled executor of a remote profile ahead of its first use.
Result<PrewarmResult> prewarm_remote_executor(const user_settings::AppData& data,
                                              workspace_executor::ExecutorPool& pool, std::int32_t profile_id);

} // namespace morvane::commands::ssh_discovery
