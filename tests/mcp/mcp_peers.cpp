/*
 * Describes Node-based MCP servers as client configurations and runs one of them over HTTP as a
 * child process. For stdio, everything_stdio and scripted pass their argument lists through
 * stdio_config, and nothing is started here. For HTTP, the EverythingHttp constructor picks a
 * port, hands it to the child and returns only once a connection to it succeeds, so url() can be
 * used at once. Script paths come from npm_folder(), which throws before any process starts if the
 * packages are not installed.
 */
#include "mcp/mcp_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/build_paths.hpp"
#include "workspace/child_process.hpp"

namespace morvane::test_support {

namespace {

using commands::mcp_client::manager::McpServerConfig;
using commands::mcp_client::manager::transport_config::Stdio;

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname then reads back its
  // choice. The socket is closed before returning so that the server can bind the same port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string everything_script() {
  return (npm_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}

} // namespace

std::filesystem::path npm_folder() {
  auto folder = std::filesystem::path(morvane::test_support::kTestFixtures).parent_path() / "npm";
  if (!std::filesystem::exists(folder / "node_modules/@modelcontextprotocol/sdk"))
    throw std::runtime_error("the MCP servers of tests/npm are missing: run scripts/setup");
  return folder;
}

McpServerConfig stdio_config(std::string id, std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // argv must hold at least the program: {"node", "a.mjs", "stdio"} becomes command "node" with
  // the arguments "a.mjs" and "stdio".
  Stdio stdio{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), std::move(env), std::nullopt,
              std::nullopt};
  return McpServerConfig{id, "Server " + id, std::move(stdio), true, true};
}

McpServerConfig everything_stdio(std::string id) {
  return stdio_config(std::move(id), {"node", everything_script(), "stdio"});
}

McpServerConfig scripted(std::string id, std::string mode, std::map<std::string, std::string> env) {
  return stdio_config(std::move(id), {"node", (npm_folder() / "mcp_servers/scripted.mjs").string(), std::move(mode)},
                      std::move(env));
}

struct EverythingHttp::Process {
  workspace_executor::ChildProcess child;
};

// A port found free can be taken by another test before the server binds it: the server then ends at its start, and
// it is started again on another port. Its start is waited for as long as a loaded machine takes to load it.
EverythingHttp::EverythingHttp() {
  for (int started = 0; started < 3; ++started) {
    port_ = free_loopback_port();
    workspace_executor::ProcessSpec spec{
        {"node", everything_script(), "streamableHttp"}, std::nullopt, {{"PORT", std::to_string(port_)}}, true};
    auto child = workspace_executor::ChildProcess::start(spec);
    if (!child)
      throw std::runtime_error("cannot start server-everything");
    process_ = std::make_unique<Process>(Process{std::move(*child)});
    // Tries the port every 50 ms and gives up after about 60 seconds (1201 waits). A child that
    // ends first leaves this loop for the next attempt.
    for (int waited = 0; !process_->child.has_ended(); ++waited) {
      if (accepts(port_))
        return;
      if (waited > 1200)
        throw std::runtime_error("server-everything did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  throw std::runtime_error("server-everything ended at its start three times");
}

// Defaulted here rather than in the header because unique_ptr needs the complete Process type to
// delete it.
EverythingHttp::~EverythingHttp() = default;

std::string EverythingHttp::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

} // namespace morvane::test_support
