// The command table and its dispatcher: every row's parameters, and how calls are matched, read and
// answered.
#include <future>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/command_table.hpp"
#include "app_harness.hpp"
#include "remote/relay.hpp"
#include "rows/command_dsl.hpp"
#include "system/connectivity.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;

// One expected row of the command table, written by hand so that a changed parameter, order or
// type in the real table shows up as a text difference. The views point at string literals, which
// live as long as the program. A key may occur twice: put_chat reads "chat" once as Chat and once
// as ChatKeys.
struct Row {
  std::string_view name;
  // The parameters in reading order, "; "-separated: "app", "window", "state <key> <type>", "channel <key>",
  // "arg <key> <kind>" with "?" after an optional kind.
  std::string_view params;
};

// clang-format off
const Row kRows[] = {
    {"backfill_cost_snapshots", "app; arg currency text; arg rate number"},
    {"clear_all_deleted_messages", "app"},
    {"clear_chats", "app"},
    {"delete_chat", "app; arg id text"},
    {"delete_messages_permanent", "app; arg chatId text; arg messageIds list of texts"},
    {"export_chat_as_json", "app; arg chatId text"},
    {"export_chat_as_markdown", "app; arg chatId text"},
    {"get_all_preferences", "app"},
    {"get_chat_storage_size", "app; arg chatId text"},
    {"get_chat_summaries", "app"},
    {"get_db_key", "app; arg key text"},
    {"get_deleted_messages_lightweight", "app; arg chatId text"},
    {"get_diagnostic_chunks", "app; arg chatId text; arg messageId text; arg step number"},
    {"get_diagnostic_payload", "app; arg chatId text; arg messageId text; arg step number"},
    {"get_exchange_rates", "app"},
    {"get_last_used_workspace_id", "app"},
    {"get_message_data", "app; arg chatId text; arg messageId text"},
    {"get_chat_costs", "app; arg chatId text"},
    {"get_messages_for_chat", "app; arg chatId text; arg includeDeleted boolean?"},
    {"get_messages_lightweight", "app; arg chatId text; arg includeDeleted boolean?"},
    {"put_chat", "app; arg chat Chat; arg chat ChatKeys"},
    {"put_chat_metadata", "app; arg chat Chat"},
    {"put_message", "app; arg chat Chat; arg message Message"},
    {"add_answer_additions", "app; arg chatId text; arg messageId text; arg additions AnswerAdditions"},
    {"recalculate_cost_snapshot", "app; arg chatId text; arg messageId text; arg currency text; arg rate number"},
    {"recover_stuck_messages", "app"},
    {"restore_messages", "app; arg chatId text; arg messageIds list of texts"},
    {"save_exchange_rates", "app; arg rates any JSON value"},
    {"search_chats", "app; arg query text"},
    {"search_chat_snippets", "app; arg query text"},
    {"set_db_key", "app; arg key text; arg value any JSON value"},
    {"update_chat_title", "app; arg chatId text; arg title text"},
    {"branch_from_message", "app; arg chatId text; arg messageId text"},
    {"delete_message", "app; arg chatId text; arg messageId text"},
    {"edit_message", "app; arg params EditMessageParams"},
    {"get_all_checkpoints", "app; arg chatId text"},
    {"get_flowchart_layout", "app; arg chatId text"},
    {"get_message_tree_flowchart", "app; arg chatId text; arg offset signed 64-bit integer?; arg limit signed 64-bit integer?"},
    {"get_tree_metadata", "app; arg chatId text"},
    {"get_tree_snapshot", "app; arg chatId text"},
    {"restore_message", "app; arg chatId text; arg messageId text"},
    {"retry_message", "app; arg chatId text; arg messageId text; arg model text?; arg serviceTier text?; arg previousInteractionId text?"},
    {"send_message", "app; arg params SendMessageParams"},
    {"switch_sibling", "app; arg chatId text; arg messageId text"},
    {"activate_skill_command", "app; arg name text; arg workspacePath text?"},
    {"add_workspace_profile", "app; arg path text; arg name text; arg systemPrompt text?; arg profileType text?; arg remoteHost text?; arg remotePort unsigned 16-bit integer?; arg remoteUser text?; arg remoteAuthMethod text?; arg remoteIdentityFile text?; arg remoteWorkingDir text?; arg remoteMaxChannels unsigned 64-bit integer?"},
    {"delete_workspace_profile", "app; arg id signed 32-bit integer"},
    {"get_workspace_profiles", "app"},
    {"get_workspace_settings", "app; arg workspaceProfileId signed 32-bit integer?"},
    {"list_skills", "app; arg workspacePath text?"},
    {"reload_skills", "app; arg workspacePath text?"},
    {"set_workspace_settings", "app; arg workspaceProfileId signed 32-bit integer?; arg settings WorkspaceSettings"},
    {"update_workspace_profile", "app; arg id signed 32-bit integer; arg path text; arg name text; arg systemPrompt text?; arg profileType text?; arg remoteHost text?; arg remotePort unsigned 16-bit integer?; arg remoteUser text?; arg remoteAuthMethod text?; arg remoteIdentityFile text?; arg remoteWorkingDir text?; arg remoteMaxChannels unsigned 64-bit integer?"},
    {"abort_request", "window; arg messageId text; state appClient AppClient; state toolState ToolState"},
    {"cancel_interaction", "app; state appClient AppClient; arg interactionId text"},
    {"get_all_models", "app"},
    {"get_interaction_status", "app; state appClient AppClient; arg interactionId text"},
    {"get_model_cost", "app; arg modelId text; arg promptTokens number; arg candidateTokens number; arg cachedTokens number?; arg tier text?"},
    {"get_models", "app; arg provider text"},
    {"get_provider_api_key", "app; arg providerId text"},
    {"get_providers", "app"},
    {"proxy_request", "app; window; arg req ProxyRequest; channel onEvent; state appClient AppClient"},
    {"set_provider_api_key", "app; arg providerId text; arg key text"},
    {"get_cw_state", "app; arg chatId text"},
    {"extend_agent_loops", "arg chatId text; arg count unsigned 32-bit integer; state state ToolState"},
    {"generate_chat_title", "app; state appClient AppClient; arg text text; arg chatModel text?; arg chatProvider text?"},
    {"launch_workflow", "app; window; state appClient AppClient; state toolState ToolState; state liveTier LiveTierState; arg params LaunchWorkflowParams"},
    {"recalculate_cw_state", "app; arg chatId text; arg model text?; arg maxContextTokens unsigned 64-bit integer?"},
    {"run_agent_workflow", "app; window; state appClient AppClient; state toolState ToolState; state liveTier LiveTierState; arg params AgentWorkflowParams"},
    {"test_title_generation_connection", "app; state appClient AppClient; arg provider text; arg model text?"},
    {"call_mcp_tool", "app; arg name text; arg args any JSON value; arg workspacePath text; arg workspaceProfileId signed 32-bit integer; arg chatId text?; state toolState ToolState"},
    {"discover_ssh_hosts", "app"},
    {"discover_ssh_keys", "app"},
    {"forward_port", "app; arg workspacePath text; arg remotePort unsigned 16-bit integer; arg localPort unsigned 16-bit integer?"},
    {"list_forwarded_ports", "app; arg workspacePath text"},
    {"list_remote_directories", "app; arg host text; arg port unsigned 16-bit integer; arg user text; arg identityFile text?; arg path text"},
    {"prewarm_remote_executor", "app; arg workspaceProfileId signed 32-bit integer"},
    {"test_ssh_connection", "arg params TestConnectionParams"},
    {"unforward_port", "app; arg workspacePath text; arg remotePort unsigned 16-bit integer"},
    {"abort_all_tools", "state state ToolState"},
    {"abort_tool", "arg callId text; state state ToolState"},
    {"append_to_file", "arg workspacePath text; arg args AppendToFileArgs"},
    {"bulk_patch_file", "arg workspacePath text; arg args BulkPatchArgs"},
    {"check_fs_access", "arg workspacePath text; arg path text"},
    {"choose_folder", "window; arg title text?; arg defaultPath text?"},
    {"count_lines", "arg workspacePath text; arg args CountLinesArgs"},
    {"create_directory", "arg workspacePath text; arg args CreateDirectoryArgs"},
    {"delete_file", "arg workspacePath text; arg args DeleteFileArgs"},
    {"delete_provider_file", "app; state appClient AppClient; arg name text"},
    {"fetch_url", "arg workspacePath text; arg args FetchUrlArgs"},
    {"fetch_url_as_markdown", "app; arg url text"},
    {"find_files", "arg workspacePath text; arg args FindFilesArgs"},
    {"get_file_metadata", "arg workspacePath text; arg args GetFileMetadataArgs"},
    {"get_provider_file_metadata", "app; state appClient AppClient; arg name text"},
    {"get_weather", "app; arg location text"},
    {"get_weather_api_key", "app"},
    {"list_directory", "arg workspacePath text; arg args ListDirectoryArgs"},
    {"list_files", "app; state appClient AppClient"},
    {"move_file", "arg workspacePath text; arg args MoveFileArgs"},
    {"patch_file", "arg workspacePath text; arg args PatchFileArgs"},
    {"patch_file_by_line", "arg workspacePath text; arg args PatchFileByLineArgs"},
    {"read_file", "arg workspacePath text; arg args ReadFileArgs"},
    {"search_files", "arg workspacePath text; arg args SearchFilesArgs"},
    {"search_rust_crate_docs", "app; arg query text"},
    {"search_youtube", "arg query text; arg n unsigned 64-bit integer?; arg callId text?; state state ToolState"},
    {"set_native_cwd", "arg path text"},
    {"set_weather_api_key", "app; arg key text"},
    {"tail_file", "arg workspacePath text; arg args TailFileArgs"},
    {"upload_file", "app; state appClient AppClient; arg filePath text; arg mimeType text; arg displayName text"},
    {"write_file", "arg workspacePath text; arg args WriteFileArgs"},
    {"clear_selected_data", "app; arg options ClearDataOptions"},
    {"close_panel_window", "app; arg panel text"},
    {"delete_sideloaded_tool", "app; arg name text"},
    {"execute_command", "app; arg workspacePath text; arg args ExecuteCommandArgs; state state ToolState"},
    {"get_app_cpu_stats", ""},
    {"get_app_data_dir", "app"},
    {"get_connectivity_status", "state state ConnectivityState"},
    {"get_cost_analytics", "app; arg days unsigned 32-bit integer?"},
    {"get_git_branch", "arg path text?"},
    {"get_git_diff", "arg workspacePath text; arg args GetGitDiffArgs"},
    {"get_memory_stats", ""},
    {"get_system_info", "arg workspacePath text; arg args GetSystemInfoArgs"},
    {"is_panel_window_open", "app; arg panel text"},
    {"keep_awake_start", "app"},
    {"keep_awake_stop", "app"},
    {"list_sideloaded_tools", "app"},
    {"nuke_all_data", "app"},
    {"open_panel_window", "app; arg panel text; arg chatId text"},
    {"resolve_link_metadata", "arg url text"},
    {"set_live_tier", "arg chatId text; arg tier text; state liveTier LiveTierState"},
    {"set_theme", "window; arg theme text"},
    {"sideload_archive", "app; arg sourcePath text; arg binaryName text"},
    {"sideload_binary", "app; arg sourcePath text; arg binaryName text"},
    {"git_branches", "arg path text"},
    {"git_checkout_branch", "arg path text; arg branch text"},
    {"git_commit", "arg path text; arg message text"},
    {"git_create_branch", "arg path text; arg name text; arg fromBranch text?"},
    {"git_diff", "arg path text; arg staged boolean?"},
    {"git_diff_file", "arg path text; arg file text; arg staged boolean?"},
    {"git_discard_file", "arg path text; arg file text"},
    {"git_is_repo", "arg path text"},
    {"git_log", "arg path text; arg limit unsigned 32-bit integer?"},
    {"git_repo_root", "arg path text"},
    {"git_stage_all", "arg path text"},
    {"git_stage_file", "arg path text; arg file text"},
    {"git_stash_apply", "arg path text; arg refName text?"},
    {"git_stash_drop", "arg path text; arg refName text"},
    {"git_stash_list", "arg path text"},
    {"git_stash_pop", "arg path text; arg refName text?"},
    {"git_stash_push", "arg path text; arg message text?"},
    {"git_status", "arg path text"},
    {"git_unstage_all", "arg path text"},
    {"git_unstage_file", "arg path text; arg file text"},
    {"cleanup_immune_task", "app; arg chatId text"},
    {"clear_tasks", "app; arg chatId text"},
    {"clear_tasks_by_status", "app; arg chatId text; arg status text"},
    {"create_task", "app; arg chatId text; arg title text; arg description text?; arg parentId text?"},
    {"delete_task", "app; arg taskId text"},
    {"export_tasks_to_markdown", "app; arg chatId text; arg workspacePath text?; arg clearCompleted boolean?"},
    {"get_queued_messages", "app; arg chatId text"},
    {"get_tasks", "app; arg chatId text"},
    {"hold_queued_message", "app; arg chatId text; arg id text"},
    {"queue_user_message", "app; arg params QueueMessageParams"},
    {"remove_queued_message", "app; arg chatId text; arg id text"},
    {"update_queued_message", "app; arg chatId text; arg id text; arg text text"},
    {"update_task", "app; arg taskId text; arg title text?; arg description text?"},
    {"update_task_status", "app; arg taskId text; arg status text; arg skipReason text?"},
    {"check_sub_agent_status", "app; arg chatId text"},
    {"get_group_chat_for_chat", "app; arg chatId text"},
    {"get_group_chat_messages", "app; arg groupId text"},
    {"get_sub_agents", "app; arg parentChatId text"},
    {"post_group_message", "app; arg groupId text; arg senderChatId text; arg message text"},
    {"spawn_sub_agent", "app; arg parentChatId text; arg args any JSON value"},
    {"sub_agent_delete", "app; arg childChatId text"},
    {"sub_agent_result", "app; arg childChatId text"},
    {"add_mcp_server", "app; state state McpClientState; arg config McpServerConfig"},
    {"call_remote_mcp_tool", "state state McpClientState; arg serverId text; arg toolName text; arg args any JSON value"},
    {"confirm_mcp_removal", "app; state state PendingQuestions; arg requestId text; arg confirmed boolean; arg comment text?"},
    {"detect_available_commands", ""},
    {"disconnect_mcp_server", "app; state state McpClientState; arg serverId text"},
    {"export_mcp_servers", "app"},
    {"get_local_models", ""},
    {"get_mcp_memory_stats", "state state McpClientState"},
    {"get_mcp_tools", "app; state mcpClientState McpClientState; state connectivityState ConnectivityState; arg workspaceProfileId signed 32-bit integer?"},
    {"get_workspace_profile_mcp_servers", "app; state state McpClientState; arg profileId signed 32-bit integer"},
    {"import_mcp_servers", "app; state state McpClientState; arg configs list of McpServerConfig"},
    {"list_mcp_servers", "state state McpClientState"},
    {"reconnect_mcp_server", "app; state state McpClientState; arg serverId text"},
    {"refresh_mcp_tools", "state state McpClientState; arg serverId text"},
    {"remove_mcp_server", "app; state state McpClientState; arg serverId text"},
    {"set_workspace_profile_mcp_server_enabled", "app; arg profileId signed 32-bit integer; arg serverId text; arg enabled boolean"},
    {"test_mcp_connection", "arg transport TransportConfig"},
    {"toggle_mcp_server_enabled", "app; state state McpClientState; arg serverId text; arg enabled boolean"},
    {"clear_workspace_cache", "app; arg workspaceId signed 32-bit integer"},
    {"get_active_watchers", "app"},
    {"get_index_status", "app"},
    {"initial_indexing", "app; arg workspaceId signed 32-bit integer"},
    {"nuke_semantic_data", "app"},
    {"semantic_search", "app; arg query text; arg workspaceId signed 32-bit integer; arg workspacePath text?; arg searchPath text?"},
    {"allow_remote_browser", "app; arg code text"},
    {"generate_qr_code", "arg url text"},
    {"get_lan_ip", ""},
    {"get_remote_server_status", ""},
    {"resume_remote_server", "app"},
    {"start_remote_server", "app; arg port unsigned 16-bit integer?"},
    {"stop_remote_server", "app"},
    {"ws_invoke_response", "arg response WsInvokeResult"},
};
// clang-format on

std::string signature(const CommandEntry& entry) {
  // Writes a table entry in the notation of Row::params, so that the two can be compared as plain
  // strings. Order counts: the parameters are written in the order the entry holds them.
  std::string out;
  for (const auto& param : entry.params) {
    // The separator goes before every parameter but the first, so an entry without parameters
    // gives an empty string, as get_memory_stats expects.
    if (!out.empty())
      out += "; ";
    // The app and window kinds have no key to show, so their kind alone is written; the others add
    // what the interface or the state lookup needs.
    switch (param.kind) {
    case ParamKind::app:
      out += "app";
      break;
    case ParamKind::window:
      out += "window";
      break;
    case ParamKind::state:
      out += fmt::format("state {} {}", param.key, param.type);
      break;
    case ParamKind::channel:
      // Only the key is written for a channel, which is why empty_call_answer must cope with a
      // channel text that ends right after its key.
      out += fmt::format("channel {}", param.key);
      break;
    case ParamKind::arg:
      // An optional 64-bit "limit" becomes "arg limit signed 64-bit integer?". The mark stands at
      // the very end, where empty_call_answer looks for it.
      out += fmt::format("arg {} {}{}", param.key, param.type, param.optional ? "?" : "");
      break;
    }
  }
  return out;
}

// Stands for "the call reached its handler": whatever the handler answers (a row whose subsystem is not built
// yet answers that it is not available), but no failure of argument or state reading.
const json kReachesHandler = "<reaches its handler>";

// Tells a handler's own failure from one raised before the handler ran, by the opening words of
// the error text. If the wording of the argument or state failures changes, these prefixes must
// change with it, or failed reads would pass as reached handlers.
bool reached_handler(const json& answer) {
  // Tests for the key, not its value: {"ok": null} is the normal answer of a command that returns
  // nothing.
  if (answer.contains("ok"))
    return true;
  // Reads the failure as a string; an "err" of another JSON type makes nlohmann's value() throw,
  // which fails the test.
  const std::string text = answer.value("err", "");
  // A handler's own failure may say "not found" too ("API Key not found"); only the table's and the shell's texts
  // mean the call never got there.
  const bool unknown_command = text.starts_with("Command ") && text.ends_with(" not found");
  // Each text listed here means the call stopped short of its handler, and so does a call that was
  // not answered in time. Any other error text is taken as the handler's own, for example a failed
  // network request.
  return !text.starts_with("invalid args ") && !text.starts_with("state not registered") &&
         !text.starts_with("invalid channel value") && !unknown_command && !text.starts_with("window `") &&
         text != "no answer in time";
}

// Compares exactly, unless the expected value is the marker kReachesHandler; then any answer from
// the handler itself will do. The label in "what" names the command in the failure output.
void expect_answer(const json& answer, const json& expected, std::string_view what) {
  // The marker is a JSON string while answers are objects with "ok" or "err", so it can't be
  // mistaken for a real expected answer.
  if (expected == kReachesHandler)
    EXPECT_TRUE(reached_handler(answer)) << what << ": " << answer;
  else
    EXPECT_EQ(answer, expected) << what;
}

// What a call with an empty object answers: the first required argument (or channel) is missing; a row that has
// none reaches its handler.
json empty_call_answer(const Row& row) {
  // Derives the expected answer from the row's own text instead of listing it per command. For
  // "app; arg chatId text; arg includeDeleted boolean?" the loop passes over "app", stops at
  // chatId and expects the missing-key failure for it.
  std::string_view rest = row.params;
  // Walks the parameters from left to right, because the dispatcher reads them in that order and
  // reports the first failure only.
  while (!rest.empty()) {
    // Without a further "; " this is npos, and substr then takes the whole remainder as the last
    // parameter.
    auto end = rest.find("; ");
    std::string_view param = rest.substr(0, end);
    // Skips the two characters of the separator; after the last parameter the rest becomes empty
    // and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // Optional arguments are passed over because a missing key simply leaves them absent. State
    // parameters are passed over too, since the started application has registered its state
    // objects.
    bool required_arg = param.starts_with("arg ") && !param.ends_with("?");
    // A channel has no optional form, so its key is always required.
    if (required_arg || param.starts_with("channel ")) {
      // The key lies between the first and the second space. In "arg chatId text" it starts at 4
      // and the next space is at 10, which gives 6 characters. In "channel onEvent" there is no
      // second space; the length becomes huge and substr cuts it at the end of the text.
      auto key_start = param.find(' ') + 1;
      auto key = param.substr(key_start, param.find(' ', key_start) - key_start);
      // The key occurs twice in the text, once as the argument that failed and once in the reason;
      // the command name does too.
      return {{"err", fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                  row.name, row.name, key)}};
    }
  }
  // This row reads only a state object, so its answer is known exactly: a freshly started
  // application reports itself online.
  if (row.name == "get_connectivity_status")
    return {{"ok", true}};
  return kReachesHandler;
}

// An own name for the fixture, so that these tests form one suite. GoogleTest wants every TEST_F
// of a suite to use the same fixture class.
class DispatchTest : public AppTest {};

// Checks the table in both directions and then calls each command with {}. A new command needs a
// row in kRows, or the size check fails; a removed or renamed one fails at its lookup.
TEST_F(DispatchTest, EveryRowHasItsParametersAndAnEmptyCallFailsOnItsFirstRequiredKey) {
  auto table = command_table();
  // Equal sizes, together with the lookup of each listed name below, leave no room for a table
  // entry that kRows lacks. The order of the rows is not compared.
  ASSERT_EQ(table.size(), std::size(kRows));

  AppHarness app;
  app.start();
  // Keeps each row beside its pending answer. The calls are all made before the first answer is
  // awaited, so slow handlers can overlap instead of adding up their times.
  std::vector<std::pair<const Row*, std::future<shell::Answer>>> calls;
  for (const Row& row : kRows) {
    const CommandEntry* entry = find_command(row.name);
    // Has to be an ASSERT: the next lines dereference the entry, which is null for an unknown
    // name.
    ASSERT_TRUE(entry) << row.name;
    EXPECT_EQ(entry->name, row.name);
    // A mismatch prints both parameter texts, which shows at once whether a key, a type, the order
    // or an optional mark differs.
    EXPECT_EQ(signature(*entry), row.params) << row.name;
    // The one row without arguments that ends the application goes last.
    if (row.name != "nuke_all_data")
      calls.emplace_back(&row, app.call(std::string(row.name), json::object()));
  }
  // Answers are taken in table order, whatever order they arrive in; a later one just waits in its
  // future.
  for (auto& [row, answer] : calls) {
    // Bounds the wait. Calling get() on a future that never becomes ready would block the whole
    // run instead of failing this row.
    ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready) << row->name;
    expect_answer(to_json(answer.get()), empty_call_answer(*row), row->name);
  }
  // Run only after the other answers are in, as it asks the application to restart, which could
  // cut off calls still under way. It has no required argument, so the empty object is enough to
  // carry it out.
  EXPECT_EQ(app.answer("nuke_all_data", json::object()), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app.handle().restart_requested());
}

// The lookup neither folds case nor trims spaces nor takes "-" for "_", and a near miss such as
// "get_task" doesn't find "get_tasks".
TEST_F(DispatchTest, NamesMatchExactly) {
  AppHarness app;
  app.start();
  // The error repeats the name just as it was sent: "get_tasks " gives "Command get_tasks  not
  // found" with two spaces. The empty name gets the same text with nothing between its spaces.
  for (std::string name : {"GET_TASKS", "Get_tasks", "get_tasks ", " get_tasks", "get-tasks", "get_task", ""}) {
    EXPECT_EQ(app.answer(name, json::object()), (json{{"err", fmt::format("Command {} not found", name)}})) << name;
  }
}

// One call and its answer, for the parameterised test below.
struct CallCase {
  std::string name;
  json args; // a JSON payload; the text "<bytes>" for a raw-bytes payload
  // Either the exact answer or kReachesHandler, as expect_answer takes it.
  json expected;
  // GoogleTest finds this function by argument lookup and uses it to show the parameter; without
  // it a failing case would be printed as raw bytes of the struct.
  friend void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name << " " << c.args.dump(); }
};

// Adds GetParam() to the common fixture, so each case runs as a test of its own with its own
// set-up and tear-down.
class ReadingTest : public AppTest, public ::testing::WithParamInterface<CallCase> {};

// Starts a new application for each case, so a case that changes something, such as starting the
// remote server, leaves no state object behind for the next.
TEST_P(ReadingTest, ArgumentsAreReadInOrderWithTheirFailureTexts) {
  AppHarness app;
  app.start();
  const auto& param = GetParam();
  json answer;
  // The marker text is turned into a real bytes payload here; a case therefore can't send the
  // string "<bytes>" itself as JSON.
  if (param.args == json("<bytes>")) {
    // The callback refers to this promise, so it must outlive the answer; waiting on its future in
    // the same scope ensures that.
    std::promise<shell::Answer> promise;
    // If the shell doesn't accept the call there may be no answer to wait for, so the test stops
    // here. The byte values don't matter: the cases look only at the kind of payload.
    ASSERT_TRUE(app.shell->call_bytes("main", param.name, shell::Bytes{1, 2, 3},
                                      [&](shell::Answer a) { promise.set_value(std::move(a)); }));
    answer = to_json(promise.get_future().get());
  } else {
    // The ordinary way for JSON payloads, whether object, array or string; the harness waits for
    // the answer.
    answer = app.answer(param.name, param.args);
  }
  expect_answer(answer, param.expected, param.name);
}

// Position {0} is used twice, so one argument fills both places with the command name. It goes
// through fmt::runtime because fmt can't check a pointer's text at compile time.
const char* const kMissingChatId = "invalid args `chatId` for command `{0}`: command {0} missing required key chatId";

// Cases are grouped by the rule they pin down. The bounds are chosen tightly: 65536 is one more
// than the largest u16, 65535, and 5.0 is refused although its value is whole. An array such as
// [1, 2] has no keys, so get_cost_analytics sees its optional "days" as absent and still runs,
// while get_messages_for_chat misses its required chatId.
INSTANTIATE_TEST_SUITE_P(
    Calls, ReadingTest,
    ::testing::Values(
        // A command without arguments takes any payload alike.
        CallCase{"get_chat_summaries", json::object(), kReachesHandler},
        CallCase{"get_chat_summaries", json::array(), kReachesHandler},
        CallCase{"get_chat_summaries", "text", kReachesHandler},
        CallCase{"get_chat_summaries", "<bytes>", kReachesHandler},
        CallCase{"get_chat_summaries", {{"extra", 1}}, kReachesHandler},
        // Optional arguments: absent and null are alike, a wrong kind fails under its own key.
        CallCase{"get_messages_for_chat", {{"chatId", "c"}}, kReachesHandler},
        CallCase{"get_messages_for_chat", {{"chatId", "c"}, {"includeDeleted", nullptr}}, kReachesHandler},
        CallCase{"get_messages_for_chat",
                 {{"chatId", "c"}, {"includeDeleted", "yes"}},
                 {{"err", "invalid args `includeDeleted` for command `get_messages_for_chat`: invalid type: string "
                          "\"yes\", expected a boolean"}}},
        // Keys compare byte for byte.
        CallCase{"update_chat_title",
                 {{"chat_id", "c"}, {"title", "t"}},
                 {{"err", fmt::format(fmt::runtime(kMissingChatId), "update_chat_title")}}},
        // Integers must be integers in range.
        CallCase{"delete_workspace_profile",
                 {{"id", 5.0}},
                 {{"err", "invalid args `id` for command `delete_workspace_profile`: invalid type: floating point "
                          "`5.0`, expected i32"}}},
        CallCase{"forward_port",
                 {{"workspacePath", "/w"}, {"remotePort", 65536}},
                 {{"err", "invalid args `remotePort` for command `forward_port`: invalid value: integer `65536`, "
                          "expected u16"}}},
        CallCase{"forward_port", {{"workspacePath", "/w"}, {"remotePort", 8080}}, kReachesHandler},
        // A payload that is not an object: required arguments are missing, optional ones absent.
        CallCase{"get_messages_for_chat",
                 json::array(),
                 {{"err", fmt::format(fmt::runtime(kMissingChatId), "get_messages_for_chat")}}},
        CallCase{"get_cost_analytics", json::array({1, 2}), kReachesHandler},
        CallCase{"get_tasks",
                 "<bytes>",
                 {{"err", "invalid args `chatId` for command `get_tasks`: command get_tasks expected a value for key "
                          "chatId but the IPC call used a bytes payload"}}},
        // Arguments are read before the state objects that follow them.
        CallCase{"abort_request",
                 json::object(),
                 {{"err", "invalid args `messageId` for command `abort_request`: command abort_request missing "
                          "required key messageId"}}},
        // "Any JSON value" keeps null; it is still required.
        CallCase{"call_mcp_tool",
                 {{"name", "t"}, {"args", nullptr}, {"workspacePath", "/w"}, {"workspaceProfileId", 1}},
                 kReachesHandler},
        CallCase{"call_mcp_tool",
                 {{"name", "t"}, {"workspacePath", "/w"}, {"workspaceProfileId", 1}},
                 {{"err", "invalid args `args` for command `call_mcp_tool`: command call_mcp_tool missing required "
                          "key args"}}},
        // Record arguments: an empty record reads when it has no required field; a list may be empty.
        CallCase{"get_git_diff", {{"workspacePath", "/w"}, {"args", json::object()}}, kReachesHandler},
        CallCase{"import_mcp_servers", {{"configs", json::array()}}, kReachesHandler},
        CallCase{"clear_selected_data",
                 {{"options", {{"deleteDatabase", true}}}},
                 {{"err", "invalid args `options` for command `clear_selected_data`: missing field "
                          "`deleteCredentials`"}}},
        // Port 0: any free one, so that no server of this test holds the default port another test starts on.
        CallCase{"start_remote_server", {{"port", 0}}, kReachesHandler},
        // A channel reference must have the channel form.
        CallCase{
            "proxy_request",
            {{"req",
              {{"message_id", "m"}, {"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"headers", json::object()}}},
             {"onEvent", "nope"}},
            {{"err", "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format"}}},
        CallCase{
            "proxy_request",
            {{"req",
              {{"message_id", "m"}, {"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"headers", json::object()}}},
             {"onEvent", 5}},
            {{"err", "invalid args `onEvent` for command `proxy_request`: invalid type: integer `5`, expected a "
                     "string"}}},
        // Panel names with and without the window suffix name the same window; "-window" is a label itself.
        CallCase{"is_panel_window_open", {{"panel", "git"}}, {{"ok", false}}},
        CallCase{"is_panel_window_open", {{"panel", "main"}}, {{"ok", false}}},
        CallCase{"is_panel_window_open", {{"panel", "-window"}}, {{"ok", false}}},
        // The minimal page's version call.
        CallCase{"app_version", json::object(), {{"ok", "0.3.0-beta"}}}));

// Opens windows under their full labels and asks for them by either name. "git" and "git-window"
// must lead to the same window.
TEST_F(DispatchTest, PanelQueriesAcceptTheShortNameAndTheLabel) {
  AppHarness app;
  app.start();
  auto handle = app.handle();
  // Stops the test if the window can't be created, since the queries below would then fail for the
  // wrong reason.
  ASSERT_TRUE(handle.create_window(shell::WindowConfig{"git-window", "Git"}));
  // A label that consists of the suffix alone. It must be taken as it stands: neither shortened to
  // an empty name nor given the suffix a second time.
  ASSERT_TRUE(handle.create_window(shell::WindowConfig{"-window", "Odd"}));
  EXPECT_EQ(app.answer("is_panel_window_open", {{"panel", "git"}}), (json{{"ok", true}}));
  EXPECT_EQ(app.answer("is_panel_window_open", {{"panel", "git-window"}}), (json{{"ok", true}}));
  EXPECT_EQ(app.answer("is_panel_window_open", {{"panel", "-window"}}), (json{{"ok", true}}));
  // No window was made for this panel. The case shows that the answers above depend on the windows
  // and are not true for any name.
  EXPECT_EQ(app.answer("is_panel_window_open", {{"panel", "task"}}), (json{{"ok", false}}));
}

// Changes the flag in the application's state object and reads it back through the command, in
// both directions.
TEST_F(DispatchTest, ConnectivityStatusAnswersTheStoredFlag) {
  AppHarness app;
  app.start();
  // Must be a reference: set_online on a copy would leave the object the command reads unchanged.
  auto& state = app.handle().state<commands::connectivity::ConnectivityState>();
  // False comes first because a new application already answers true, so a command that ignored
  // the flag would be caught here.
  state.set_online(false);
  EXPECT_EQ(app.answer("get_connectivity_status", json::object()), (json{{"ok", false}}));
  state.set_online(true);
  // The command reads no arguments, so a payload that isn't an object doesn't disturb it.
  EXPECT_EQ(app.answer("get_connectivity_status", "not an object"), (json{{"ok", true}}));
}

// Plays the relay's side by registering a waiting call, then answers as the main window would
// through ws_invoke_response. Covers an unknown id, the matching id and a response without an id.
TEST_F(DispatchTest, RelayAnswersReachTheWaitingCallOfTheirId) {
  AppHarness app;
  app.start();
  // The registry the command handler itself looks in, taken by reference; a waiter added to a copy
  // would not be found.
  auto& pending = commands::remote_server::pending_invocations();
  // The value is optional because a waiting call can also be ended without any answer.
  std::promise<std::optional<commands::remote_server::WsInvokeResult>> answered;
  auto waiting = answered.get_future();
  // The callback sets a promise, which allows only one value. A second delivery for the same id
  // would throw instead of passing unnoticed.
  pending.add("relay-1", [&](std::optional<commands::remote_server::WsInvokeResult> result) {
    answered.set_value(std::move(result));
  });
  // Nobody waits under this id. The command still succeeds, and relay-1 must not be woken: if it
  // were, the id checked below would be "other".
  EXPECT_EQ(app.answer("ws_invoke_response", {{"response", {{"id", "other"}, {"err", "x"}}}}), (json{{"ok", nullptr}}));
  // The value comes as the main window's JSON text and stays that text, keys in its order.
  EXPECT_EQ(app.answer("ws_invoke_response",
                       {{"response", {{"id", "relay-1"}, {"ok", R"({"b":[1,"two"],"a":null})"}, {"err", nullptr}}}}),
            (json{{"ok", nullptr}}));
  // The wait is bounded, so an answer that gets lost fails the test rather than hanging it.
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto result = waiting.get();
  // Guards the dereferences that follow; an empty optional would mean that the call ended without
  // an answer.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, "relay-1");
  // Compared as text on purpose. Parsing and writing it again with nlohmann::json would sort the
  // keys and give {"a":null,"b":[1,"two"]}.
  EXPECT_EQ(result->ok, R"({"b":[1,"two"],"a":null})");
  // The response carried "err": null, which reads as absent, the same as if the key had been left
  // out.
  EXPECT_FALSE(result->err);
  // Answering takes the waiter out of the registry, and the answer for the unknown id left nothing
  // behind.
  EXPECT_EQ(pending.size(), 0u);
  // The id is the one field that can't be left out, as nothing else links a response to its call.
  // The failure arises while the argument is read, before the handler runs.
  EXPECT_EQ(app.answer("ws_invoke_response", {{"response", {{"ok", "1"}}}}),
            (json{{"err", "invalid args `response` for command `ws_invoke_response`: missing field `id`"}}));
}

// Builds the shell by hand because the harness's application registers its state objects when it
// starts. This shows the order of reading: arguments given correctly are passed, then the first
// missing state object is named.
TEST_F(DispatchTest, WithoutStateObjectsACallFailsOnTheFirstOneAfterItsArguments) {
  // An application without set-up: no state object is registered.
  auto shell = std::make_shared<shell::headless::HeadlessShell>();
  // Uses the real invoke_handler as its hook, so calls go through the same dispatcher as in the
  // full application. Nothing here calls manage(), which is the whole point.
  shell::App bare = shell::Builder()
                        .window(shell::WindowConfig{"main", "Morvane"})
                        .restart_by_exec(false)
                        .command_hook(invoke_handler)
                        .build(shell);
  // run() keeps its thread until the application exits, so it gets one of its own. The thread
  // refers to bare, which therefore has to stay alive until the join at the end.
  std::thread loop([&] { (void)bare.run(); });
  // Makes a call and waits for its answer; the promise is local, so the wait must finish before
  // the lambda returns.
  auto ask = [&](const std::string& name, const json& args) {
    std::promise<shell::Answer> promise;
    EXPECT_TRUE(shell->call("main", name, args, [&](shell::Answer a) { promise.set_value(std::move(a)); }));
    return to_json(promise.get_future().get());
  };
  // The calls below are made in the name of window "main", which the loop thread creates in its
  // own time. Calling earlier would race with that.
  EXPECT_TRUE(eventually([&] { return shell->window("main").has_value(); }));
  // messageId is present, so reading gets as far as the state objects. Of the two that
  // abort_request needs, appClient is named because it comes before toolState in the row.
  EXPECT_EQ(ask("abort_request", {{"messageId", "m"}}),
            (json{{"err", "state not registered for key `appClient` on command `abort_request`; register it with "
                          "manage() before the interface calls this command"}}));
  // The quoted key is the parameter's name in the row, here simply "state", not the type of the
  // object.
  EXPECT_EQ(ask("get_connectivity_status", json::object()),
            (json{{"err", "state not registered for key `state` on command `get_connectivity_status`; register it "
                          "with manage() before the interface calls this command"}}));
  // Makes run() return. Without it the join below would never finish, and leaving the scope with
  // an unjoined thread would end the process.
  bare.handle().exit(0);
  loop.join();
}

// Handlers for rows built in the test.
Result<json> echo_text(std::string text, std::optional<std::int64_t> count) {
  // Writes the count even when it is absent, as null, so a test can see that the handler received
  // an empty optional. Both branches are wrapped in json to give the conditional one type.
  return json{{"text", text}, {"count", count ? json(*count) : json(nullptr)}};
}
// Has no value to return: it reports a fatal error straight away, and the test below checks what
// the caller gets for it.
Result<void> breaks_an_invariant(std::string) {
  fatal("the invariant broke");
}

// Runs rows that are not in the command table, to pin down what a row makes of each outcome of its
// handler: a value under "ok", and a fatal error as a text under "err" while the test process
// lives on.
TEST_F(DispatchTest, RowsAnswerWithTheHandlersValueItsFailureOrTheDescriptionOfAFatalError) {
  AppHarness app;
  app.start();
  // Goes around the lookup by name and hands the entry straight to run_entry. The invocation is
  // built by hand with the application's handle, the calling window "main" and a slot that passes
  // the answer to the promise.
  auto run = [&](const CommandEntry& entry, const json& args) {
    std::promise<shell::Answer> promise;
    auto call = shell::Invocation::make(
        app.handle(), std::string(entry.name), "main", args,
        shell::AnswerSlot(std::string(entry.name), [&](shell::Answer a) { promise.set_value(std::move(a)); }));
    // The answer may come from another thread or from within this call; the future works for both.
    run_entry(entry, call);
    return to_json(promise.get_future().get());
  };
  // The specs are matched to the handler's parameters by position, not by name: key "n" of the
  // payload fills the parameter count.
  auto echo = rows::command<&echo_text>("echo", rows::Arg<std::string>{"text"}, rows::Opt<std::int64_t>{"n"});
  // A negative number shows that the signed type is kept on the way in and out.
  EXPECT_EQ(run(echo, {{"text", "hi"}, {"n", -3}}), (json{{"ok", {{"text", "hi"}, {"count", -3}}}}));
  // With "n" left out the row still runs, and the handler gets an empty optional instead of a
  // failure.
  EXPECT_EQ(run(echo, {{"text", "hi"}}), (json{{"ok", {{"text", "hi"}, {"count", nullptr}}}}));

  auto broken = rows::command<&breaks_an_invariant>("broken", rows::Arg<std::string>{"text"});
  auto answer = run(broken, {{"text", "x"}});
  // Checked first because the lines below read answer["err"] as a string, which would throw if the
  // key were missing.
  ASSERT_TRUE(answer.contains("err")) << answer;
  // Searches for the message inside the text, as the answer holds more than the handler's words.
  EXPECT_NE(answer["err"].get<std::string>().find("the invariant broke"), std::string::npos) << answer;
  // The prefix marks a fatal error, so the interface can tell it from an ordinary failure. What
  // follows it is left open here.
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("panicked at ")) << answer;
}

// A record the interface reads back from a command, with a field written always and one written when present.
struct Tally {
  // Written always, so its TypeScript field has no question mark.
  std::string label;
  // Both optional in C++ and skipped when absent, which together give the field "count"?: number |
  // null.
  std::optional<std::int64_t> count;
  // The name the record gets in the generated module, used for its declaration and wherever a
  // row's answer refers to it.
  static constexpr std::string_view json_name = "Tally";
  // Lists the fields by key and member pointer; the generated interface declares them in this
  // order.
  static auto json_fields() {
    return std::tuple{morvane::json::field("label", &Tally::label),
                      morvane::json::field("count", &Tally::count).skip_if_absent()};
  }
};
// Stands for handlers without a value; their answer type is null, in line with the {"ok": null}
// such commands send.
Result<void> forget(std::string) {
  return {};
}
// Its empty list doesn't matter, as the test never runs it. What counts is the element type, which
// must bring the declaration of Tally into the module.
Result<std::vector<Tally>> tallies(std::uint32_t) {
  return std::vector<Tally>{};
}
// Covers an optional answer, which becomes a union with null rather than an optional field.
Result<std::optional<std::string>> lookup(std::string) {
  return std::nullopt;
}
// Nests one container in another, to check that the mapping goes down through both: the map
// becomes a Record and its vector an Array.
Result<std::map<std::string, std::vector<bool>>> flags() {
  return {};
}

// The interface's generated types: what each row answers, the records it names declared once, and the real table's
// rows typed by their handlers (an untyped JSON value stays `unknown`).
TEST(GeneratedTypes, EveryRowAnswersItsHandlersType) {
  // A small set of rows, one for each shape of answer. They are only described, not called, so the
  // bodies of their handlers play no part.
  const CommandEntry rows[] = {
      rows::command<&forget>("forget", rows::Arg<std::string>{"id"}),
      rows::command<&tallies>("tallies", rows::Arg<std::uint32_t>{"limit"}),
      rows::command<&lookup>("lookup", rows::Arg<std::string>{"key"}),
      rows::command<&flags>("flags"),
      rows::command<&echo_text>("echo", rows::Arg<std::string>{"text"}, rows::Opt<std::int64_t>{"n"}),
  };
  // Describes these five rows alone, so the expected text doesn't change when the real table
  // grows.
  std::string module = rows::describe_typescript(rows);
  // Cuts the module at the answers' interface, so that a match can't come from text before it.
  // Should that heading be missing, find gives npos and substr throws, which fails the test.
  std::string answers = module.substr(module.find("export interface CommandAnswers {"));
  // "echo" returns untyped JSON, so the best type it can have is unknown. The key in each line is
  // the command's name, followed by what a successful call yields.
  for (std::string_view line : {"\"forget\": null;", "\"tallies\": Array<Tally>;", "\"lookup\": string | null;",
                                "\"flags\": Record<string, Array<boolean>>;", "\"echo\": unknown;"})
    EXPECT_NE(answers.find(line), std::string::npos) << line << " in\n" << answers;
  // Compares the whole declaration, line breaks included, so an extra, missing or reordered field
  // is noticed too.
  EXPECT_NE(module.find("export interface Tally {\n  \"label\": string;\n  \"count\"?: number | null;\n}\n"),
            std::string::npos)
      << module;

  // The same check on the real table, by a few samples: two lists of records, a single record and
  // a command that answers nothing.
  std::string table = rows::describe_typescript(command_table());
  std::string table_answers = table.substr(table.find("export interface CommandAnswers {"));
  for (std::string_view line : {"\"get_tasks\": Array<Task>;", "\"get_chat_summaries\": Array<Chat>;",
                                "\"get_tree_snapshot\": TreeSnapshot;", "\"delete_chat\": null;"})
    EXPECT_NE(table_answers.find(line), std::string::npos) << line;
  // Looks in the full text, not in the cut-off part, because the declaration of a record may stand
  // ahead of the answers. A type that is used but not declared would break the interface's build.
  EXPECT_NE(table.find("export interface TreeSnapshot {"), std::string::npos);
}

// Each event's payload is typed by the record its emitter writes, one entry per name, and "agent-event" by every
// kind a run sends, its payload's record beside its type.
TEST(GeneratedTypes, EveryEventCarriesItsRecordsType) {
  // Collects the names seen so far; insert reports false in its second member when a name is
  // already there. A repeated name would give the payload interface two entries with the same key.
  std::set<std::string_view> names;
  for (const auto& event : event_table())
    EXPECT_TRUE(names.insert(event.name).second) << event.name << " twice";
  // The second table adds the event payloads to the module that also holds the commands, so both
  // share the record declarations.
  std::string module = rows::describe_typescript(command_table(), event_table());
  // Cut like the answers above, so that a command with a similar line can't satisfy an event's
  // check.
  std::string events = module.substr(module.find("export interface EventPayloads {"));
  // The lines with a colon after a quoted name are whole entries: a record, a list, a plain string
  // or null for an event without data. The last two are members of a union, in which the "type"
  // text lets TypeScript tell which payload record goes with it.
  for (std::string_view line :
       {"\"tree-update\": TreeSnapshot;", "\"pending-queue-update\": PendingQueueUpdate;",
        "\"mcp-server-health\": Array<McpServerInfo>;", "\"watcher-status-changed\": string;",
        "\"remote-access-paused\": RemoteAccessPause;", "\"remote-access-pause-ended\": RemoteAccessPauseEnded;",
        "\"main-window-closing\": null;", "| { \"type\": \"toolCall\"; \"payload\": AgentEvent_ToolCall }",
        "| { \"type\": \"abort_request\"; \"payload\": AbortRequest }"})
    EXPECT_NE(events.find(line), std::string::npos) << line << " in\n" << events;
  // Checks that a record used by a payload is declared and begins with childChatId under its
  // interface spelling. The fields after it are not compared.
  EXPECT_NE(module.find("export interface SubAgentSpawned {\n  \"childChatId\": string;"), std::string::npos);
}

} // namespace
} // namespace morvane::app::testing
