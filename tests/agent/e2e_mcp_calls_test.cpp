// MCP tool calls through the program to a real server over standard input and output that dies while it works on a
// call.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_peers.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"
#include "json/write.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;

std::vector<std::string> lines_in(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const std::string text = std::filesystem::exists(file) ? test_support::read_file(file) : std::string();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A server that dies during a call may have acted before it died: the call goes again to a new server process only
// when the server declares the tool read-only or idempotent, and otherwise the failure is the answer, so a tool with a
// side effect never runs twice. The next call finds the connection closed: it never reached the dead process, and it
// is sent to a new one.
TEST(McpCallsThroughTheProgram, ACallCutOffByTheServersDeathIsSentAgainOnlyWhenSafe) {
  test_support::TempFolder root{"morvane-mcp-calls"};
  const auto log = root.path() / "calls.log";
  test_support::HeadlessProgram program(test_support::kMorvaneBinary, root.path() / "program", {});
  const auto config = test_support::scripted(
      "s", "tools", {{"SCRIPTED_LOG", log.string()}, {"SCRIPTED_MARK", (root.path() / "crashed").string()}});
  ASSERT_EQ(program.ok("add_mcp_server", {{"config", json(morvane::json::to_json(config))}}).value("status", ""),
            "connected");
  auto call = [&](const std::string& tool, const json& args) {
    return program.call("call_mcp_tool",
                        {{"name", "mcp__s__" + tool},
                         {"args", args},
                         {"workspacePath", root.path().string()},
                         {"workspaceProfileId", 0}},
                        std::chrono::seconds(60));
  };
  auto text_of = [](const json& answer) {
    return answer.contains("ok") ? answer["ok"]["content"][0].value("text", "") : "error: " + answer.value("err", "");
  };

  struct Case {
    std::string tool;
    std::string answer;
    std::vector<std::string> calls; // the server's calls: the cut-off tool's, then the next call's
  };
  const std::vector<Case> cases = {
      {"crash_once", "error: call_tool 'crash_once' failed: ", {"crash_once", "echo"}},
      {"crash_read", "survived", {"crash_read", "crash_read", "echo"}},
      {"crash_idempotent", "survived", {"crash_idempotent", "crash_idempotent", "echo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::filesystem::remove(log);
    const std::string answer = text_of(call(c.tool, json::object()));
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_EQ(text_of(call("echo", {{"text", "x"}})), "Echo: x");
    EXPECT_EQ(lines_in(log), c.calls);
  }
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
} // namespace morvane::e2e
