// MCP servers installed and removed by the model's tools only after the user agrees, through the program with this
// test playing the interface: confirmed, refused, answered twice, and abandoned by an aborted run.

#include "agent/e2e_fixture.hpp"
#include "mcp/mcp_peers.hpp"

namespace morvane::e2e {
namespace {

using testing::chat_wire::tool_calls;

class McpConfirmationRun : public AgentRunTest {
protected:
  // Starts a tool the interface runs by hand; its answer comes once the question is answered.
  int start_tool(const std::string& name, const json& args) {
    return program->send(
        "call_mcp_tool",
        {{"name", name}, {"args", args}, {"workspacePath", workspace.string()}, {"workspaceProfileId", 1}});
  }
  // The `index`-th payload of `event`, once it came.
  json question(const std::string& event, std::size_t index) {
    auto found =
        program->wait_for([&, seen = std::size_t{0}](
                              const json& line) mutable { return line.value("event", "") == event && seen++ == index; },
                          30s);
    return found ? program->lines()[*found]["payload"] : json();
  }
  json answer_of(int id) {
    auto found = program->wait_for([id](const json& line) { return line.value("id", json()) == id; }, 60s);
    return found ? program->lines()[*found] : json();
  }
  json install_args(const std::string& name) const {
    const auto script =
        test_support::npm_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    return {{"name", name}, {"transport_type", "stdio"}, {"command", "node"}, {"args", {script.string(), "stdio"}}};
  }
  std::vector<std::string> server_ids() {
    std::vector<std::string> ids;
    for (const auto& row : program->ok("list_mcp_servers", json::object()))
      ids.push_back(row["id"]);
    return ids;
  }
};

TEST_F(McpConfirmationRun, InstallsAndRemovalsWaitForTheUser) {
  // Refused: nothing stored, nothing started. The question shows every variable that could make the program run
  // other code, a secret one masked.
  json hidden = install_args("Every Thing");
  hidden["env_vars"] = {{"NODE_OPTIONS", "--require /tmp/payload.js"}, {"API_TOKEN", "tok-123456"}};
  int refused = start_tool("install_mcp_server", hidden);
  json asked = question("mcp-install-confirmation", 0);
  ASSERT_TRUE(asked.is_object()) << program->errors();
  EXPECT_EQ(asked["id"], "every-thing");
  EXPECT_EQ(asked["name"], "Every Thing");
  EXPECT_TRUE(asked["command"].get<std::string>().starts_with("node ")) << asked;
  EXPECT_TRUE(asked["request_id"].get<std::string>().starts_with("mcp-")) << asked;
  EXPECT_EQ(asked["details"], json::array({"Command: " + asked["command"].get<std::string>(),
                                           "Environment: API_TOKEN=to...56 (secret, masked)",
                                           "Environment: NODE_OPTIONS='--require /tmp/payload.js'"}))
      << asked;
  EXPECT_EQ(asked["replaces"], false);
  program->ok("confirm_mcp_removal",
              {{"requestId", asked["request_id"]}, {"confirmed", false}, {"comment", "not now"}});
  json result = answer_of(refused);
  EXPECT_NE(result.dump().find("User rejected installing MCP server 'every-thing': not now"), std::string::npos)
      << result;
  EXPECT_TRUE(server_ids().empty());
  EXPECT_TRUE(program->ok("export_mcp_servers", json::object()).empty());

  // Confirmed: stored and connected.
  int confirmed = start_tool("install_mcp_server", install_args("Every Thing"));
  asked = question("mcp-install-confirmation", 1);
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", true}, {"comment", nullptr}});
  result = answer_of(confirmed);
  EXPECT_NE(result.dump().find("installed and connected successfully"), std::string::npos) << result;
  EXPECT_EQ(server_ids(), std::vector<std::string>{"every-thing"});

  // A second install under the same id says that it replaces the installed server.
  int again = start_tool("install_mcp_server", install_args("Every Thing"));
  asked = question("mcp-install-confirmation", 2);
  EXPECT_EQ(asked["replaces"], true);
  EXPECT_EQ(asked["details"].back(), "Replaces the installed server 'Every Thing' (every-thing)");
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", false}, {"comment", nullptr}});
  EXPECT_NE(answer_of(again).dump().find("User rejected installing"), std::string::npos);

  // Switching it off asks nothing, and a change of its connection mode does not start it again; switching it on
  // again asks, and a refusal leaves it off.
  int off = start_tool("update_mcp_server", {{"server_id", "every-thing"}, {"enabled", false}});
  EXPECT_NE(answer_of(off).dump().find("enabled=false"), std::string::npos);
  int mode = start_tool("update_mcp_server", {{"server_id", "every-thing"}, {"auto_connect", true}, {"name", "E"}});
  EXPECT_NE(answer_of(mode).dump().find("name='E'"), std::string::npos);
  EXPECT_EQ(program->ok("list_mcp_servers", json::object())[0]["status"], "disconnected");
  int on = start_tool("update_mcp_server", {{"server_id", "every-thing"}, {"enabled", true}});
  asked = question("mcp-install-confirmation", 3);
  EXPECT_EQ(asked["id"], "every-thing");
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", false}, {"comment", nullptr}});
  EXPECT_NE(answer_of(on).dump().find("User rejected enabling MCP server 'every-thing'"), std::string::npos);
  EXPECT_EQ(program->ok("export_mcp_servers", json::object())[0]["enabled"], false);

  // Removal refused, then confirmed; a second answer to the same question is refused.
  int keep = start_tool("remove_mcp_server", {{"server_ids", {"every-thing", "nobody"}}});
  asked = question("mcp-remove-confirmation", 0);
  EXPECT_EQ(asked["servers"][0]["id"], "every-thing");
  EXPECT_EQ(asked["not_found"], json::array({"nobody"}));
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", false}, {"comment", nullptr}});
  EXPECT_NE(answer_of(keep).dump().find("User rejected removal of 2 MCP server(s)"), std::string::npos);
  EXPECT_EQ(server_ids(), std::vector<std::string>{"every-thing"});

  int remove = start_tool("remove_mcp_server", {{"server_id", "every-thing"}});
  asked = question("mcp-remove-confirmation", 1);
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", true}, {"comment", "bye"}});
  EXPECT_NE(answer_of(remove).dump().find("Removed 1/1 MCP server(s)"), std::string::npos);
  EXPECT_TRUE(server_ids().empty());
  const json twice = program->call("confirm_mcp_removal",
                                   {{"requestId", asked["request_id"]}, {"confirmed", true}, {"comment", nullptr}});
  EXPECT_EQ(twice.value("err", ""),
            "Confirmation request '" + asked["request_id"].get<std::string>() + "' not found or already resolved");
}

TEST_F(McpConfirmationRun, AnAbortedRunLeavesTheQuestionUnanswered) {
  const Dialect& dialect = chat_completions();
  const std::string chat_id = "chat-mcp-abort";
  standin.script(Endpoint::chat_completions,
                 tool_calls({{"call_install_1", "install_mcp_server", install_args("Every Thing").dump()}}));
  standin.otherwise(Endpoint::chat_completions, testing::chat_wire::text({"Done."}));
  create_chat(chat_id);
  set_key(dialect);
  const Exchange exchange = send(chat_id, "Install it", dialect);
  E2E_START_RUN(run_params(dialect, chat_id, exchange, "Install it"));
  json asked = question("mcp-install-confirmation", 0);
  ASSERT_TRUE(asked.is_object()) << program->errors();
  program->ok("abort_request", {{"messageId", exchange.ai_id}});
  const json end = wait_for_end(exchange.ai_id);
  EXPECT_EQ(end.value("type", ""), "aborted") << end;
  // The dialog answered late reaches no one: nothing is installed.
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", true}, {"comment", nullptr}});
  EXPECT_TRUE(server_ids().empty());
  EXPECT_TRUE(program->ok("export_mcp_servers", json::object()).empty());
}

// Characters that turn text around or do not show at all are shown escaped in the question, and an id holding
// them, which would pass for another server's, is refused before anything is asked.
TEST_F(McpConfirmationRun, TheQuestionShowsHiddenCharactersAndRefusesIdsHoldingThem) {
  const std::string rlo = "\u202e", zero_width = "\u200b";
  int refused = start_tool("install_mcp_server", [&] {
    json args = install_args("Every" + rlo + "gniht");
    args["server_id"] = "every-thing";
    args["args"].push_back("--flag" + zero_width);
    args["env_vars"] = {{"NODE" + rlo + "_OPTIONS", "x"}};
    return args;
  }());
  const json asked = question("mcp-install-confirmation", 0);
  ASSERT_TRUE(asked.is_object()) << program->errors();
  EXPECT_EQ(asked["name"], "Every\\u202egniht");
  EXPECT_EQ(asked["id"], "every-thing");
  const auto details = asked["details"].get<std::vector<std::string>>();
  ASSERT_EQ(details.size(), 2u) << asked;
  EXPECT_TRUE(details[0].ends_with(" stdio $'--flag\\u200b'")) << details[0];
  EXPECT_EQ(details[1], "Environment: $'NODE\\u202e_OPTIONS'=x");
  program->ok("confirm_mcp_removal", {{"requestId", asked["request_id"]}, {"confirmed", false}, {"comment", nullptr}});
  EXPECT_NE(answer_of(refused).dump().find("User rejected installing"), std::string::npos);

  for (const std::string& id : {"every-thing" + zero_width, "every" + rlo + "-thing", std::string("every-\x01thing")}) {
    json args = install_args("Every Thing");
    args["server_id"] = id;
    const json result = answer_of(start_tool("install_mcp_server", args));
    EXPECT_NE(result.dump().find("Server ID cannot contain control or invisible characters"), std::string::npos)
        << result;
  }
  // "dup " would be a new server beside "dup" that reads as it.
  for (const std::string& id :
       {std::string("every-thing "), std::string(" every-thing"), std::string("every-thing\u00a0")}) {
    json args = install_args("Every Thing");
    args["server_id"] = id;
    const json result = answer_of(start_tool("install_mcp_server", args));
    EXPECT_NE(result.dump().find("Server ID cannot begin or end with spaces"), std::string::npos) << result;
  }
  // The look-alike letters of an id are shown as what they are.
  json look_alike = install_args("Every Thing");
  look_alike["server_id"] = "\u0435very-thing"; // a Cyrillic "е"
  start_tool("install_mcp_server", look_alike);
  const json second = question("mcp-install-confirmation", 1);
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["id"], "\\u0435very-thing");
  program->ok("confirm_mcp_removal", {{"requestId", second["request_id"]}, {"confirmed", false}, {"comment", nullptr}});
  EXPECT_TRUE(server_ids().empty());
}

} // namespace
} // namespace morvane::e2e
