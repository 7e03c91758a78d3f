#include "rows/command_dsl.hpp"
#include "workspace/command_rows.hpp"
#include "workspace/test_connection_params.hpp"

namespace morvane::workspace {

using namespace rows;
using TestConnectionParams = commands::ssh_discovery::TestConnectionParams;

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("discover_ssh_hosts", Mode::async, AppParam{}));
  table.push_back(pending("discover_ssh_keys", Mode::async, AppParam{}));
  table.push_back(pending("forward_port", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"},
                          Arg<std::uint16_t>{"remotePort"}, Opt<std::uint16_t>{"localPort"}));
  table.push_back(pending("list_forwarded_ports", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"}));
  table.push_back(pending("list_remote_directories", Mode::async, AppParam{}, Arg<std::string>{"host"},
                          Arg<std::uint16_t>{"port"}, Arg<std::string>{"user"}, Opt<std::string>{"identityFile"},
                          Arg<std::string>{"path"}));
  table.push_back(pending("prewarm_remote_executor", Mode::async, AppParam{}, Arg<std::int32_t>{"workspaceProfileId"}));
  table.push_back(pending("test_ssh_connection", Mode::async, Arg<TestConnectionParams>{"params"}));
  table.push_back(pending("unforward_port", Mode::async, AppParam{}, Arg<std::string>{"workspacePath"},
                          Arg<std::uint16_t>{"remotePort"}));
}

} // namespace morvane::workspace
