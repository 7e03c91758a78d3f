// MCP tool-call latency: N `echo` calls to one server over standard input and output through the MCP client
// manager, after one warm-up call. Prints "calls N  p50 X ms  p99 Y ms" (bench/compare-mcp-echo puts the SDK's own
// client beside it).
//
// usage: bench_mcp_echo [--calls N] COMMAND [ARGUMENTS...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/client_state.hpp"

int main(int argc, char** argv) {
  using namespace morvane::commands::mcp_client::manager;
  int calls = 1000;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--calls" && i + 1 < argc && command.empty())
      calls = std::stoi(argv[++i]);
    else
      command.push_back(arg);
  }
  if (command.empty() || calls < 1) {
    std::fprintf(stderr, "usage: bench_mcp_echo [--calls N] COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  McpClientManager manager;
  transport_config::Stdio stdio{command[0], {command.begin() + 1, command.end()}, {}, std::nullopt, std::nullopt};
  if (auto connected = manager.connect_server(McpServerConfig{"bench", "Bench", stdio, true, true}); !connected) {
    std::fprintf(stderr, "%s\n", connected.error().message.c_str());
    return 1;
  }
  const nlohmann::json args{{"message", "benchmark"}};
  if (auto warm = manager.call_tool("bench", "echo", args); !warm) {
    std::fprintf(stderr, "%s\n", warm.error().message.c_str());
    return 1;
  }
  std::vector<double> millis;
  millis.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto answer = manager.call_tool("bench", "echo", args);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().message.c_str());
      return 1;
    }
  }
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
  std::printf("calls %d  p50 %.3f ms  p99 %.3f ms\n", calls, at(0.50), at(0.99));
  return 0;
}
