#pragma once

// Real MCP servers for the client's tests: the npm packages of tests/npm over standard input and output or
// streamable HTTP on a free loopback port, and the small SDK-based server tests/npm/mcp_servers/scripted.mjs.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server_config.hpp"

namespace morvane::test_support {

std::filesystem::path npm_folder();

commands::mcp_client::manager::McpServerConfig stdio_config(std::string id, std::vector<std::string> argv,
                                                            std::map<std::string, std::string> env = {});

// server-everything over standard input and output.
commands::mcp_client::manager::McpServerConfig everything_stdio(std::string id = "everything");

// The scripted server in `mode`, calls logged to `log` when given.
commands::mcp_client::manager::McpServerConfig scripted(std::string id, std::string mode,
                                                        std::map<std::string, std::string> env = {});

// server-everything over streamable HTTP, listening until dropped.
class EverythingHttp {
public:
  EverythingHttp();
  ~EverythingHttp();
  std::string url() const;

private:
  struct Process;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

} // namespace morvane::test_support
