/*
 * Binds port forwarding, prewarming of remote executors and SSH discovery to named commands in a
 * table. The small functions in the anonymous namespace take their arguments by value, fetch the
 * data folder and the executor pool from the application handle where the work needs them, and
 * hand back the result unchanged. `add_commands` then appends one row for each command, pairing
 * the function with its name and with descriptors for its parameters.
 */
#include "rows/command_dsl.hpp"
#include "settings/settings_dir.hpp"
#include "shell/app_handle.hpp"
#include "workspace/command_rows.hpp"
#include "workspace/pool.hpp"
#include "workspace/port_forwarding.hpp"
#include "workspace/ssh_discovery.hpp"
#include "workspace/test_connection_params.hpp"

namespace morvane::workspace {

using namespace rows;
using TestConnectionParams = commands::ssh_discovery::TestConnectionParams;

namespace {

namespace forwarding = commands::port_forwarding;
namespace ssh_discovery = commands::ssh_discovery;
using workspace_executor::ExecutorPool;

// The forwarding and prewarm commands work on the application's data folder and its executor pool.
user_settings::AppData data_of(const shell::AppHandle& app) {
  return user_settings::AppData{app.data_folder()};
}

// An absent `local_port` is passed on as absent; no port is chosen at this level.
Result<std::uint16_t> forward_port(shell::AppHandle app, std::string workspace_path, std::uint16_t remote_port,
                                   std::optional<std::uint16_t> local_port) {
  return forwarding::forward_port(data_of(app), app.state<ExecutorPool>(), workspace_path, remote_port, local_port);
}

Result<void> unforward_port(shell::AppHandle app, std::string workspace_path, std::uint16_t remote_port) {
  return forwarding::unforward_port(data_of(app), app.state<ExecutorPool>(), workspace_path, remote_port);
}

Result<std::vector<forwarding::ForwardedPortInfo>> list_forwarded_ports(shell::AppHandle app,
                                                                        std::string workspace_path) {
  return forwarding::list_forwarded_ports(data_of(app), app.state<ExecutorPool>(), workspace_path);
}

Result<ssh_discovery::PrewarmResult> prewarm_remote_executor(shell::AppHandle app, std::int32_t profile_id) {
  return ssh_discovery::prewarm_remote_executor(data_of(app), app.state<ExecutorPool>(), profile_id);
}

// The handle goes unused, but the signature has to match the `AppParam` in the command's row.
Result<std::vector<ssh_discovery::SshHost>> discover_ssh_hosts(shell::AppHandle) {
  return ssh_discovery::discover_ssh_hosts();
}

Result<std::vector<ssh_discovery::SshKey>> discover_ssh_keys(shell::AppHandle) {
  return ssh_discovery::discover_ssh_keys();
}

// The connection is described by the arguments alone, so neither the data folder nor the pool is
// consulted.
Result<std::vector<std::string>> list_remote_directories(shell::AppHandle, std::string host, std::uint16_t port,
                                                         std::string user, std::optional<std::string> identity_file,
                                                         std::string path) {
  return ssh_discovery::list_remote_directories(host, port, user, identity_file, path);
}

} // namespace

// Descriptors stand in the order of the function's parameters, with `Opt` where the parameter is a
// `std::optional`. A changed signature needs its row changed with it.
void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&discover_ssh_hosts>("discover_ssh_hosts", AppParam{}));
  table.push_back(command<&discover_ssh_keys>("discover_ssh_keys", AppParam{}));
  table.push_back(command<&forward_port>("forward_port", AppParam{}, Arg<std::string>{"workspacePath"},
                                         Arg<std::uint16_t>{"remotePort"}, Opt<std::uint16_t>{"localPort"}));
  table.push_back(
      command<&list_forwarded_ports>("list_forwarded_ports", AppParam{}, Arg<std::string>{"workspacePath"}));
  table.push_back(command<&list_remote_directories>("list_remote_directories", AppParam{}, Arg<std::string>{"host"},
                                                    Arg<std::uint16_t>{"port"}, Arg<std::string>{"user"},
                                                    Opt<std::string>{"identityFile"}, Arg<std::string>{"path"}));
  // The template cannot see C++ parameter names, so the string is what names the argument: here
  // "workspaceProfileId" for the parameter `profile_id`.
  table.push_back(command<&prewarm_remote_executor>("prewarm_remote_executor", AppParam{},
                                                    Arg<std::int32_t>{"workspaceProfileId"}));
  // Bound without a wrapper, since it takes one structure of parameters and no handle.
  table.push_back(
      command<&ssh_discovery::test_ssh_connection>("test_ssh_connection", Arg<TestConnectionParams>{"params"}));
  table.push_back(command<&unforward_port>("unforward_port", AppParam{}, Arg<std::string>{"workspacePath"},
                                           Arg<std::uint16_t>{"remotePort"}));
}

} // namespace morvane::workspace
