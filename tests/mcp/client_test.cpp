// The MCP client against real servers: server-everything and server-filesystem from npm, and the small SDK-based
// server tests/npm/mcp_servers/scripted.mjs for the behaviours no public server shows on demand.

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "mcp/client_state.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/servers_file.hpp"
#include "support/build_paths.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace morvane::commands::mcp_client::manager;
using namespace morvane::test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// Keeps a hanging server from stalling the run: 20 s to connect and 30 s for a call. Fields not
// set here keep their defaults. Tests that need tighter limits overwrite one field of the returned
// copy, as the 2 s connect case and the 3 s calls of McpCalls do.
McpLimits short_limits() {
  McpLimits limits;
  limits.connect_timeout = 20s;
  limits.call_timeout = 30s;
  return limits;
}

// Takes a fresh list_servers() result on each use, so the answer is the state at that moment. An
// id without a row fails the caller's EXPECT_EQ against connected or disconnected instead of
// stopping the test with an exception.
ConnectionStatus status_of(const McpClientManager& manager, const std::string& id) {
  for (const auto& row : manager.list_servers())
    if (row.id == id)
      return row.status;
  return ConnectionStatus::connecting; // never set by the manager: "not listed"
}

// A file that does not exist reads as no lines, because the first getline fails at once. A newline
// at the end of the file adds no empty last line.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Keeps the order of the schemas, which the paging test compares exactly.
std::vector<std::string> tool_names(const std::vector<RemoteToolSchema>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools)
    names.push_back(tool.name);
  return names;
}

// The four content kinds of server-everything, converted, over both transports.
void expect_everything_tools(McpClientManager& manager, const std::string& id) {
  // A failed ASSERT in this helper returns from the helper only; the test that called it goes on
  // with its next line.
  auto echo = manager.call_tool(id, "echo", {{"message", "hi there"}});
  ASSERT_TRUE(echo) << echo.error().message;
  // The whole answer is compared, so "isError" has to be there even for a call that succeeded, and
  // an extra field would fail the test.
  EXPECT_EQ(*echo, json::parse(R"({"content": [{"text": "Echo: hi there", "type": "text"}], "isError": false})"));

  auto image = manager.call_tool(id, "get-tiny-image", json::object());
  ASSERT_TRUE(image) << image.error().message;
  // The image is searched for by its type, since its position among the blocks is not part of what
  // is checked. The flag keeps an answer without an image from passing through an empty loop.
  bool saw_image = false;
  for (const auto& block : (*image)["content"])
    if (block["type"] == "image") {
      saw_image = true;
      EXPECT_EQ(block["mimeType"], "image/png");
      EXPECT_FALSE(block["data"].get<std::string>().empty());
      // Exactly type, mimeType and data: a field that the conversion lets through by mistake shows
      // up here.
      EXPECT_EQ(block.size(), 3u) << block;
    }
  EXPECT_TRUE(saw_image) << *image;

  // The two kinds take different paths through the conversion: with "Text" all three blocks come
  // out as text, with "Blob" the middle block must still carry its MIME type.
  for (const char* kind : {"Text", "Blob"}) {
    auto reference = manager.call_tool(id, "get-resource-reference", {{"resourceType", kind}, {"resourceId", 2}});
    ASSERT_TRUE(reference) << reference.error().message;
    std::vector<std::string> types;
    for (const auto& block : (*reference)["content"])
      types.push_back(block["type"]);
    // An embedded text resource reads as text; a blob keeps its kind and MIME type.
    if (std::string(kind) == "Text")
      EXPECT_EQ(types, (std::vector<std::string>{"text", "text", "text"})) << *reference;
    else
      EXPECT_EQ((*reference)["content"][1]["mimeType"], "text/plain") << *reference;
  }

  auto links = manager.call_tool(id, "get-resource-links", {{"count", 2}});
  ASSERT_TRUE(links) << links.error().message;
  // Asking for 2 links gives 3 blocks, one block ahead of the links, so index 1 below is the first
  // link.
  ASSERT_EQ((*links)["content"].size(), 3u) << *links;
  const auto& link = (*links)["content"][1];
  // The converted block keeps only its kind at the top level; name, uri and mimeType of the link
  // sit under "data".
  EXPECT_EQ(link["type"], "resource_link");
  EXPECT_EQ(link["data"]["name"], "Blob Resource 1");
  EXPECT_TRUE(link["data"].contains("uri") && link["data"].contains("mimeType")) << link;
}

TEST(McpConnections, ServerEverythingOverStdio) {
  McpClientManager manager(short_limits());
  ASSERT_TRUE(manager.connect_server(everything_stdio()));
  EXPECT_EQ(status_of(manager, "everything"), ConnectionStatus::connected);
  // get_server_tools gives the names as the server declares them, without the prefix.
  auto tools = tool_names(manager.get_server_tools("everything"));
  EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end());
  auto rows = manager.list_servers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tools.size(), tools.size());
  // The row carries the name offered to the model: for server id "everything" a tool "echo"
  // becomes "mcp__everything__echo". Both lists must have the same order for index 0 to match.
  EXPECT_EQ(rows[0].tools[0].name, "mcp__everything__" + tools[0]);
  expect_everything_tools(manager, "everything");
}

TEST(McpConnections, ServerEverythingOverStreamableHttp) {
  EverythingHttp server;
  McpClientManager manager(short_limits());
  // A header whose name is not a token is left out; the connection goes on.
  auto config = McpServerConfig{"web", "Web", transport_config::Http{server.url(), {{"Bad Name", "x"}, {"X-Ok", "1"}}},
                                true, true};
  auto connected = manager.connect_server(config);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_FALSE(manager.get_server_tools("web").empty());
  expect_everything_tools(manager, "web");
  // HTTP servers drop out of the model's list while offline; child-process servers stay.
  ASSERT_TRUE(manager.connect_server(everything_stdio("local")));
  // The first argument says whether the machine is online, the second is an optional set of
  // admitted server ids. nullopt means no restriction, while the empty set further down admits no
  // server at all.
  auto offline = tool_names(manager.get_all_remote_tools(false, std::nullopt));
  EXPECT_TRUE(std::all_of(offline.begin(), offline.end(), [](auto& n) { return n.starts_with("mcp__local__"); }));
  // Going online adds the tools of "web" to those of "local", so the count must grow.
  EXPECT_GT(manager.get_all_remote_tools(true, std::nullopt).size(), offline.size());
  EXPECT_TRUE(manager.get_all_remote_tools(true, std::set<std::string>{}).empty());
  // With "local" switched off and "web" left out for being offline, no server remains to offer a
  // tool.
  manager.set_server_enabled("local", false);
  EXPECT_TRUE(manager.get_all_remote_tools(false, std::nullopt).empty());
}

TEST(McpConnections, PagedToolListsAreFollowedToTheEnd) {
  McpClientManager manager(short_limits());
  ASSERT_TRUE(manager.connect_server(scripted("paged", "paged")));
  // Exact and in order: stopping after the first page, reading a page twice or putting pages in
  // another order would each fail.
  EXPECT_EQ(tool_names(manager.get_server_tools("paged")), (std::vector<std::string>{"page_0", "page_1", "page_2"}));
}

// Each failure ends as the entry's error with status "error".
TEST(McpConnections, FailedConnectsLeaveTheirErrorInTheEntry) {
  // error_start is only the beginning of the expected text, since what follows depends on the
  // system or the transport. The limit is shortened only for the server that never answers, and
  // the 2 s given there must agree with the "2s" in its message.
  struct Case {
    McpServerConfig config;
    std::string error_start;
    std::chrono::milliseconds limit = 20s;
  } cases[] = {
      {stdio_config("missing", {"no-such-mcp-server-program"}),
       "Failed to spawn MCP process: No such file or directory (os error 2). Ensure the command exists"},
      {stdio_config("exits", {"node", "-e", "process.exit(1)"}), "stdio connect failed: "},
      {scripted("silent", "silent"),
       "Connection timed out after 2s. The server may be unreachable or still starting up.", 2s},
      {McpServerConfig{"web", "Web", transport_config::Http{"http://127.0.0.1:9/mcp", {}}, true, true},
       "HTTP connect failed: "},
  };
  // Each case gets a manager of its own, so the list holds exactly one row and no earlier failure
  // can be mistaken for this one.
  for (const auto& c : cases) {
    auto limits = short_limits();
    limits.connect_timeout = c.limit;
    McpClientManager manager(limits);
    auto connected = manager.connect_server(c.config);
    ASSERT_FALSE(connected) << c.config.id;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(connected.error().message.rfind(c.error_start, 0), 0u) << connected.error().message;
    auto rows = manager.list_servers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ConnectionStatus::error);
    // The caller and the entry get the same text, so a failure can still be read from the list
    // after the call has returned.
    EXPECT_EQ(rows[0].error_msg, connected.error().message);
    EXPECT_TRUE(rows[0].tools.empty());
  }
}

// The server's own requests are answered: ping with an empty result, anything else with "Method not found".
TEST(McpConnections, ServerRequestsAreAnswered) {
  McpClientManager manager(short_limits());
  ASSERT_TRUE(manager.connect_server(scripted("s", "tools")));
  // The tool's text reports what the client replied to the server's own requests. The client
  // therefore has to answer them while this call is still waiting for its result.
  auto answer = manager.call_tool("s", "ping_back", json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  auto text = (*answer)["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("pinged; roots: ", 0), 0u) << text;
  EXPECT_NE(text.find("Method not found"), std::string::npos) << text;
}

// A disconnect asked for while a connect runs wins: the connect closes what it opened.
TEST(McpConnections, DisconnectDuringAConnectWins) {
  McpClientManager manager(short_limits());
  TempFolder folder;
  auto config = scripted("slow", "tools");
  // The wrapper's sleep holds the handshake back long enough for the disconnect to come first.
  auto& stdio = std::get<transport_config::Stdio>(config.transport);
  // With sh -c the first word after the script becomes $0 and the rest $@, so the original command
  // goes there and its arguments follow. exec replaces the shell, and the server takes over its
  // process and its pipes. This line reads stdio.command and must come before the next one
  // overwrites it.
  stdio.args.insert(stdio.args.begin(), {"-c", "sleep 1; exec \"$0\" \"$@\"", stdio.command});
  stdio.command = "sh";
  // The connect still reports success although it was overtaken; only the status and the tool list
  // show the disconnect.
  std::thread connecting([&] { EXPECT_TRUE(manager.connect_server(config)); });
  // 300 ms gives the thread time to start its connect and stays well below the 1 s the wrapper
  // sleeps, so the disconnect falls between the two.
  std::this_thread::sleep_for(300ms);
  manager.disconnect_server("slow");
  // The status is meaningful only once the connect has ended; read earlier, it could still be
  // changed by the running thread.
  connecting.join();
  EXPECT_EQ(status_of(manager, "slow"), ConnectionStatus::disconnected);
  EXPECT_TRUE(manager.get_all_remote_tools(true, std::nullopt).empty());
  // A later connect is not affected by the earlier disconnect.
  ASSERT_TRUE(manager.connect_server(config));
  EXPECT_EQ(status_of(manager, "slow"), ConnectionStatus::connected);
}

// Member order matters. The log path needs the folder, the limits read the clock through this, and
// the manager is built from the limits. Destruction runs the other way, so the manager is gone
// before the clock its callback reads and before the folder its server writes to.
class McpCalls : public ::testing::Test {
protected:
  TempFolder folder;
  // One line for each call that reaches a tool of the scripted server, which lets a test tell a
  // cached answer from a repeated one. The folder is new for each test, so the log starts out
  // empty.
  std::filesystem::path log = folder.path() / "calls.log";
  // Seconds as the manager sees them through now_seconds. They move only when a test adds to them,
  // so cache entries age by 299 or 300 s without waiting. Atomic, so a read from another thread is
  // no data race.
  std::atomic<std::uint64_t> clock{1000};
  // Call timeouts run on real time: in the timeout test this clock stands still and the calls
  // still end after 3 s.
  McpLimits limits = [this] {
    auto limits = short_limits();
    limits.call_timeout = 3s;
    limits.now_seconds = [this] { return clock.load(); };
    return limits;
  }();
  McpClientManager manager{limits};
  McpServerConfig config =
      scripted("s", "tools", {{"SCRIPTED_LOG", log.string()}, {"SCRIPTED_MARK", (folder.path() / "crashed").string()}});
  // Folds both outcomes into one string. Only a failed call gets the "error: " prefix; a result
  // that the tool itself marks as an error comes back as its plain text, as "it failed" does for
  // get_failing.
  std::string call_text(const std::string& tool, const json& args = json::object()) {
    auto answer = manager.call_tool("s", tool, args);
    return answer ? (*answer)["content"][0]["text"].get<std::string>() : "error: " + answer.error().message;
  }
};

TEST_F(McpCalls, ALazyServerConnectsOnItsFirstCallAndUnknownIdsFail) {
  // Registering stores the entry without starting the server, so the call on the next line has to
  // make the connection itself.
  manager.register_lazy_server(config);
  EXPECT_EQ(call_text("echo", {{"text", "x"}}), "Echo: x");
  EXPECT_EQ(status_of(manager, "s"), ConnectionStatus::connected);
  EXPECT_EQ(manager.call_tool("gone", "echo", json::object()).error().message,
            "MCP server 'gone' not found. It may have been removed.");
  manager.register_lazy_server(stdio_config("broken", {"no-such-mcp-server-program"}));
  auto broken = manager.call_tool("broken", "get_x", json::object());
  // The spawn error sits between a fixed opening and a fixed closing hint. Both ends are checked
  // and the system's wording in the middle is left open.
  EXPECT_EQ(broken.error().message.rfind("MCP server 'broken' is not connected and reconnection failed: Failed to "
                                         "spawn MCP process: ",
                                         0),
            0u);
  EXPECT_TRUE(broken.error().message.ends_with(" or use reconnect_mcp_server to retry."));
}

// Read-only results come from the cache for their time to live; error results and other tools always reach the
// server.
TEST_F(McpCalls, ReadOnlyResultsAreCachedByServerToolAndArguments) {
  ASSERT_TRUE(manager.connect_server(config));
  // get_count answers with a counter kept by the server, so a repeated number means that the
  // server was not asked again.
  EXPECT_EQ(call_text("get_count", json::parse(R"({"a": 1, "b": 2})")), "1");
  // nlohmann::json keeps object keys sorted, so both spellings parse to the same value and find
  // the same entry.
  EXPECT_EQ(call_text("get_count", json::parse(R"({"b": 2, "a": 1})")), "1");
  // The string "2" is not the number 2: the arguments differ, the server is asked again and counts
  // to 2.
  EXPECT_EQ(call_text("get_count", json::parse(R"({"a": 1, "b": "2"})")), "2");
  // The first entry was stored at 1000. At 1299 it is 299 s old and still served.
  clock += 299;
  EXPECT_EQ(call_text("get_count", json::parse(R"({"a": 1, "b": 2})")), "1");
  // At 1300 it is 300 s old and expired, so the server counts to 3. The hit at 1299 did not renew
  // its age; otherwise this would still answer "1".
  clock += 1;
  EXPECT_EQ(call_text("get_count", json::parse(R"({"a": 1, "b": 2})")), "3");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_text("get_failing"), "it failed");
  // Five calls reached the server: three counts and both failing ones. The two cache hits left no
  // line.
  EXPECT_EQ(lines_of(log),
            (std::vector<std::string>{"get_count", "get_count", "get_count", "get_failing", "get_failing"}));

  // Tool names keep their case in the key, and the type of an argument counts as well as its
  // digits.
  EXPECT_NE(tool_cache_key("s", "Get_Status", 5), tool_cache_key("s", "get_status", 5));
  EXPECT_NE(tool_cache_key("s", "t", 5), tool_cache_key("s", "t", "5"));
  EXPECT_EQ(tool_cache_key("", "", json::object()).size(), 64u);
}

// Past 100 entries an insertion drops every entry aged 300 seconds or more, and only those.
TEST_F(McpCalls, TheCachePrunesOnlyExpiredEntries) {
  ASSERT_TRUE(manager.connect_server(config));
  // Each i gives other arguments and so an entry of its own, all stored at 1000. A call that
  // failed would store nothing and spoil the counts below, hence the ASSERT.
  for (int i = 0; i < 100; ++i)
    ASSERT_NE(call_text("get_count", {{"i", i}}).rfind("error", 0), 0u);
  EXPECT_EQ(manager.cached_results(), 100u);
  // At 1299 the 101st entry takes the cache past 100, but the oldest is 299 s old and nothing is
  // dropped. 100 is the size at which pruning starts, not an upper bound.
  clock += 299;
  call_text("get_count", {{"i", 100}});
  EXPECT_EQ(manager.cached_results(), 101u);
  // At 1300 the first hundred are 300 s old and go with the next insertion. What stays is the
  // entry from 1299 and the new one, which makes 2.
  clock += 1;
  call_text("get_count", {{"i", 101}});
  EXPECT_EQ(manager.cached_results(), 2u);
}

// A call that got no answer in time may have acted: only one the server declares read-only is sent again.
TEST_F(McpCalls, TimedOutCallsAreRetriedOnlyWhenReadOnly) {
  ASSERT_TRUE(manager.connect_server(config));
  EXPECT_EQ(call_text("slow_write"),
            "error: Tool 'slow_write' timed out after 3s. The MCP server may be unresponsive.");
  // A single line: the call reached the server once and was not repeated after the timeout.
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"slow_write"}));
  // The message wraps the timeout of the second attempt, so the first attempt, the reconnect and
  // the retry have all happened by then.
  EXPECT_EQ(call_text("get_slow"), "error: Tool 'get_slow' failed after reconnect+retry: Tool 'get_slow' timed out "
                                   "after 3s. The MCP server may be unresponsive.");
  // The log has grown since the last look: the earlier slow_write is followed by both attempts of
  // get_slow.
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"slow_write", "get_slow", "get_slow"}));
}

// A streamable-HTTP server that restarted refuses the old session's requests with 404 before handling them: the call
// never reached a tool, so it goes out again on a new session, even for a tool that declares nothing.
TEST(McpHttpCalls, ACallRefusedForALostSessionIsSentAgainOnANewOne) {
  using morvane::testing::Responder;
  using morvane::testing::ScriptedRequest;
  // Guards the three variables below, which the handler uses while the test also changes or reads
  // them. All are declared ahead of the server, so they outlive the handler that refers to them.
  std::mutex mutex;
  int sessions = 0;
  std::string live;                 // the session the server knows; empty after a restart
  std::vector<std::string> handled; // "<session> <tool>" for every call a tool ran
  morvane::testing::TestServer server;
  // The order of the branches is the server's rule: initialize is accepted in any state, then the
  // session is checked, and only what passes that check can reach the tool.
  server.route("/mcp", [&](const ScriptedRequest& request, Responder& out) {
    // With exceptions off, a body that is not JSON gives a discarded value, and the is_object test
    // turns it into an empty method name.
    const json message = json::parse(request.body, nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    // Copies the id of the request, so it is used only in branches where the message has one.
    auto answer = [&](const json& result) {
      out.respond(200, {{"Content-Type", "application/json"}},
                  json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
    };
    std::lock_guard lock(mutex);
    if (method == "initialize") {
      // Sessions are numbered s1, s2 and so on, and a new one replaces the one known before.
      live = "s" + std::to_string(++sessions);
      out.respond(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", live}},
                  json{{"jsonrpc", "2.0"},
                       {"id", message["id"]},
                       {"result",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", "restarting"}, {"version", "1"}}}}}}
                      .dump());
    } else if (request.method != "POST" || live.empty() || request.header("mcp-session-id") != live) {
      // Also the answer to any request that is not a POST, whatever session it names.
      out.respond(404, {{"Content-Type", "application/json"}},
                  R"({"jsonrpc":"2.0","id":"server-error","error":{"code":-32001,"message":"Session not found"}})");
    } else if (!message.contains("id")) {
      // A message without an id is a notification, which streamable HTTP acknowledges with 202 and
      // no body.
      out.respond(202, {}, "");
    } else if (method == "tools/list") {
      // The tool comes without annotations, so nothing marks it read-only, and a resend cannot be
      // explained by the rule for read-only tools. The extra pair of braces makes a list with one
      // object.
      answer({{"tools", {{{"name", "write"}, {"inputSchema", {{"type", "object"}}}}}}});
    } else {
      // Recorded only after the session check, so a refused call leaves no trace here.
      handled.push_back(live + " " + message["params"].value("name", ""));
      answer({{"content", {{{"type", "text"}, {"text", "written in " + live}}}}});
    }
  });
  McpClientManager manager(short_limits());
  ASSERT_TRUE(manager.connect_server(
      McpServerConfig{"h", "Server h", transport_config::Http{server.url("/mcp"), {}}, true, true}));
  auto call = [&] {
    auto answer = manager.call_tool("h", "write", json::object());
    return answer ? (*answer)["content"][0]["text"].get<std::string>() : "error: " + answer.error().message;
  };
  EXPECT_EQ(call(), "written in s1");
  {
    // The inner block gives the lock back before the next call; held any longer, it would keep the
    // handler from answering.
    std::lock_guard lock(mutex);
    // Stands for the restart: the client still sends "s1", which now matches nothing and gets a
    // 404.
    live.clear();
  }
  EXPECT_EQ(call(), "written in s2");
  // Declared last and so released first, before the manager and the server are torn down and may
  // still need the handler.
  std::lock_guard lock(mutex);
  // Two entries for two calls: the refused attempt ran no tool, and the resend ran it once.
  EXPECT_EQ(handled, (std::vector<std::string>{"s1 write", "s2 write"}));
}

// server-filesystem's list_directory is read-only: a file added behind the server's back between two calls is missing
// from the second answer, served from the cache; after a write through the server the reads answer afresh.
TEST(McpServerFilesystem, ListDirectoryAnswersComeFromTheCache) {
  TempFolder root;
  write_file(root.path() / "first.txt", "1");
  McpClientManager manager(short_limits());
  // The temporary folder may lie behind a symbolic link. The resolved path is used both for the
  // folder given to the server and for the paths in the calls, so that they agree.
  const auto dir = std::filesystem::canonical(root.path()).string();
  auto script = (npm_folder() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string();
  ASSERT_TRUE(manager.connect_server(stdio_config("fs", {"node", script, dir})));
  auto first = manager.call_tool("fs", "list_directory", {{"path", dir}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_NE((*first)["content"][0]["text"].get<std::string>().find("first.txt"), std::string::npos) << *first;
  // Written directly to disk, so the manager has no way to know that the listing has changed.
  write_file(root.path() / "second.txt", "2");
  auto second = manager.call_tool("fs", "list_directory", {{"path", dir}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // The model's own write through the server empties the server's cached reads: the next listing and read show it.
  auto read = manager.call_tool("fs", "read_text_file", {{"path", dir + "/first.txt"}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["content"][0]["text"], "1");
  ASSERT_TRUE(manager.call_tool("fs", "write_file", {{"path", dir + "/first.txt"}, {"content", "one"}}));
  auto third = manager.call_tool("fs", "list_directory", {{"path", dir}});
  ASSERT_TRUE(third);
  // The write touched first.txt, yet the listing is fresh too: the cached reads of the whole
  // server go, not just those of the path written.
  EXPECT_NE((*third)["content"][0]["text"].get<std::string>().find("second.txt"), std::string::npos) << *third;
  auto reread = manager.call_tool("fs", "read_text_file", {{"path", dir + "/first.txt"}});
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["content"][0]["text"], "one");
}

TEST(McpManager, PrefixedNamesParse) {
  using Parsed = std::optional<std::pair<std::string, std::string>>;
  // Copies both parts into strings, so the comparison uses values of its own.
  auto parse = [](std::string_view name) -> Parsed {
    auto parsed = McpClientManager::parse_mcp_tool_name(name);
    return parsed ? Parsed({std::string(parsed->first), std::string(parsed->second)}) : std::nullopt;
  };
  // Refused are an empty server part ("mcp____x"), an empty or absent tool part ("mcp__x__",
  // "mcp__x"), and a prefix that is absent or in capitals.
  for (const char* none : {"mcp__", "mcp__x", "mcp____x", "mcp__x__", "echo", "MCP__a__b"})
    EXPECT_EQ(parse(none), std::nullopt) << none;
  // The first "__" after the prefix ends the server id, and later ones belong to the tool name.
  EXPECT_EQ(parse("mcp__srv__a__b"), Parsed({"srv", "a__b"}));
  EXPECT_EQ(parse("mcp__everything__echo"), Parsed({"everything", "echo"}));
}

TEST(McpManager, ExtendedPathAddsTheToolFoldersAndTheLoginShellsPath) {
  ScopedEnv path("PATH", "/usr/bin:/usr/local/bin");
  ScopedEnv home("HOME", "/Users/u");
  {
    // Without SHELL no login shell contributes, so the result is the given PATH followed by the
    // tool folders, several of them below HOME.
    ScopedEnv shell("SHELL", nullptr);
    EXPECT_EQ(McpClientManager::extended_path(),
              "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/Users/u/.local/bin:/Users/u/.nvm/"
              "versions/node/default/bin:/Users/u/Library/Application Support/fnm/aliases/default/bin:/Users/u/"
              ".volta/bin:/Users/u/.pyenv/shims:/Users/u/.cargo/bin:/snap/bin");
  }
  const std::string login_shell = std::string(morvane::test_support::kTestFixtures) + "/mcp/login_path.sh";
  ScopedEnv shell("SHELL", login_shell.c_str());
  // What the login shell adds comes after the tool folders, so the entries already there keep
  // their precedence.
  EXPECT_TRUE(McpClientManager::extended_path().ends_with(":/snap/bin:/a:/b"));
}

// Two servers started through one wrapper each resolve to the command line below their own process.
TEST(McpManager, CommandsResolveBelowEachServersOwnProcess) {
  TempApp temp;
  McpClientManager manager(short_limits());
  const std::string wrapper = std::string(morvane::test_support::kTestFixtures) + "/mcp/wrapper.sh";
  std::map<std::string, std::string> modes{{"a", "tools"}, {"b", "paged"}};
  for (const auto& [id, mode] : modes) {
    auto config = scripted(id, mode);
    auto& stdio = std::get<transport_config::Stdio>(config.transport);
    // The process started becomes "sh wrapper.sh node ...", the same for both servers up to the
    // arguments behind it.
    stdio.args.insert(stdio.args.begin(), {wrapper, stdio.command});
    stdio.command = "sh";
    ASSERT_TRUE(morvane::user_settings::mcp_servers::upsert_config(temp.app, config));
    ASSERT_TRUE(manager.connect_server(config));
  }
  // Resolved only after both servers are running, so that each lookup could pick the other's
  // process by mistake.
  for (const auto& [id, mode] : modes)
    manager.try_resolve_direct_command(id, temp.app);
  for (const auto& [id, mode] : modes) {
    auto entry = *morvane::user_settings::mcp_servers::find(temp.app, id);
    ASSERT_TRUE(entry);
    const auto& stdio = std::get<transport_config::Stdio>(entry->config.transport);
    EXPECT_EQ(stdio.resolved_command, "node") << id;
    ASSERT_TRUE(stdio.resolved_args) << id;
    // The mode is the last argument and the only sign of which server was found: "tools" for a,
    // "paged" for b.
    EXPECT_EQ(stdio.resolved_args->back(), mode) << id;
  }

  // A stored command that no longer starts falls back to the configured one and is forgotten in memory only.
  auto stale = *morvane::user_settings::mcp_servers::find(temp.app, "a");
  std::get<transport_config::Stdio>(stale->config.transport).resolved_command = "/no/such/server";
  // Emptied here so that the warning found below can only come from the connect that follows.
  CapturedLog::instance().clear();
  ASSERT_TRUE(manager.connect_server(stale->config));
  EXPECT_FALSE(CapturedLog::instance().matching("[MCP] Resolved command failed (Failed to spawn MCP process").empty());
  auto row = manager.list_servers()[0];
  EXPECT_EQ(std::get<transport_config::Stdio>(row.transport).resolved_command, std::nullopt);
  EXPECT_TRUE(std::get<transport_config::Stdio>(row.transport).resolved_args == std::nullopt);
}

// Memory rows of real children: a child-process server counts its processes, an HTTP server none.
TEST(McpManager, MemoryRowsOfRealChildren) {
  McpClientManager manager(short_limits());
  ASSERT_TRUE(manager.connect_server(everything_stdio()));
  // Never called and so never connected, yet it has to appear among the rows.
  manager.register_lazy_server(
      McpServerConfig{"web", "Web", transport_config::Http{"http://127.0.0.1:9/mcp", {}}, true, true});
  auto rows = manager.get_server_memory_stats();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].server_id, "everything");
  EXPECT_GE(rows[0].process_count, 1u);
  // 1 MiB is a floor that a running Node process exceeds by far; it shows that real memory was
  // measured.
  EXPECT_GT(rows[0].memory_bytes, 1u << 20);
  EXPECT_EQ(rows[0].transport_type, "stdio");
  // Found by id, since its place in the list is not fixed by the test.
  auto web = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.server_id == "web"; });
  ASSERT_NE(web, rows.end());
  EXPECT_EQ(web->memory_bytes, 0u);
  EXPECT_EQ(web->process_count, 0u);
  EXPECT_EQ(web->transport_type, "http");
}

} // namespace
