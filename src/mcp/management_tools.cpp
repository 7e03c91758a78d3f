// The model's tools for managing MCP servers: install, update, remove (each asking the user first where it would
// store or start something, or delete it), list, memory report.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "mcp/admin.hpp"
#include "mcp/events.hpp"
#include "mcp/install_question.hpp"
#include "mcp/management_records.hpp"
#include "mcp/servers_file.hpp"
#include "mcp/startup.hpp"
#include "mcp/tool_args.hpp"
#include "mcp/tool_formatters.hpp"
#include "mcp/tool_rows.hpp"
#include "shell/event_text.hpp"
#include "shell/questions.hpp"
#include "tools/tool_table.hpp"
#include "json/write.hpp"

namespace morvane::mcp {

namespace {

namespace client = commands::mcp_client;
namespace stored = user_settings::mcp_servers;
using client::manager::ConnectionStatus;
using client::manager::McpServerConfig;
using client::manager::McpServerInfo;
using client::manager::transport_config::Http;
using client::manager::transport_config::Stdio;
using commands::tool_executor::tool;
using commands::tool_executor::ToolContext;

// The log target of the connection warnings that connect_stored writes.
constexpr std::string_view kToolTarget = "app_lib::commands::tool_executor";

// Lower case, spaces to "-", then only letters, digits and "-".
std::string derived_id(const std::string& name) {
  // The root locale makes the result the same on every machine; a Turkish locale would lower "I"
  // to a dotless letter. "My Files 2!" becomes "my-files-2". Each space gives its own "-", so two
  // in a row give "--", and a name without a single kept character gives an empty id.
  auto lower = icu::UnicodeString::fromUTF8(name);
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  // Steps by code point: i moves on by one or two UTF-16 units, so a surrogate pair is not split.
  for (int32_t i = 0; i < lower.length();) {
    UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (c == U' ')
      c = U'-';
    auto type = u_charType(c);
    // Digits, letter numbers and other numbers such as "²" all count, in any script, as do the
    // alphabetic characters tested below.
    bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (c == U'-' || numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
      kept.append(c);
  }
  std::string id;
  kept.toUTF8String(id);
  return id;
}

// Null when there is no application or no client state in it. The listing and the memory report
// take that as no servers; the tools that change something go through need_manager and fail
// instead.
std::shared_ptr<client::manager::McpClientManager> client_manager_of(const ToolContext& context) {
  auto state = context.app ? context.app.try_state<client::McpClientState>() : nullptr;
  return state ? state->manager : nullptr;
}

Result<std::shared_ptr<client::manager::McpClientManager>> need_manager(const ToolContext& context) {
  if (auto manager = client_manager_of(context))
    return manager;
  return fail("MCP client is not available");
}

// Gives a copy of the first match, not a pointer into rows, so callers may pass a temporary list.
std::optional<McpServerInfo> row_of(const std::vector<McpServerInfo>& rows, const std::string& id) {
  for (const auto& row : rows)
    if (row.id == id)
      return row;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  return fmt::format("{}", fmt::join(parts, between));
}

std::vector<std::string> tool_names(const McpServerInfo& row) {
  std::vector<std::string> names;
  for (const auto& tool : row.tools)
    names.push_back(tool.name);
  return names;
}

// The lead text appears only together with a comment, so a message without one ends cleanly.
std::string comment_suffix(const std::optional<std::string>& comment, std::string_view lead) {
  return comment ? fmt::format("{}{}", lead, *comment) : std::string();
}

// Asks the user to let the server be stored and started, showing all that decides what runs and the name of the
// server it replaces, if any; the answer, or the failure of the wait.
Result<shell::Confirmation> ask_to_start(const ToolContext& context, const McpServerConfig& config,
                                         const std::optional<std::string>& replaced, const CancellationToken& token) {
  // Both callers have passed need_manager first, which succeeds only when context.app is set.
  auto state = context.app.try_state<shell::PendingQuestions>();
  if (!state)
    return fail("Confirmation state is not available");
  // At least one line must come back, and the first must carry a label ended by ": ", because the
  // question cuts its command out after it. Only the first ": " is cut at, so later ones inside
  // the command line stay.
  auto lines = install_question_lines(config, replaced);
  // Opened before the event goes out, because the event must carry the request id that the wait
  // below is tied to.
  auto pending = shell::open_question(*state, "mcp");
  // "command" is the first line without its label: the command line as shell words, or the URL.
  const McpInstallQuestion question{pending.request_id,
                                    shown_text(config.id, true),
                                    title_name(config.name),
                                    lines.front().substr(lines.front().find(": ") + 2),
                                    lines,
                                    replaced.has_value()};
  context.app.emit(question);
  return shell::wait_answer(*state, pending, token);
}

// A refusal is an ordinary answer and not a failed Result, so the user's comment reaches the model
// as data. The word passed as what completes the sentence: "installing" with the comment "too old"
// gives "User rejected installing MCP server 'x': too old".
McpRefusal refused(const std::string& id, const shell::Confirmation& answer, std::string_view what) {
  return McpRefusal{
      .server_ids = {id},
      .comment = answer.comment,
      .message = fmt::format("User rejected {} MCP server '{}'{}", what, id, comment_suffix(answer.comment, ": "))};
}

// --- the arms -------------------------------------------------------------------------------------------------------

Result<McpInstallAnswer> install_mcp_server(const ToolContext& context, InstallMcpServerArgs args,
                                            const CancellationToken& token) {
  // The reference stays good to the end of the function because only other fields of args are
  // moved out.
  const std::string& name = args.name;
  auto id = args.server_id;
  if (!id || id->empty())
    id = derived_id(name);
  // The match is exact, so "HTTP" is refused. A new Stdio carries no resolved program or arguments
  // and therefore starts with command and args as given.
  client::manager::TransportConfig transport;
  if (args.transport_type == "http")
    transport = Http{args.url, std::move(args.headers)};
  else if (args.transport_type == "stdio")
    transport = Stdio{args.command, std::move(args.args), std::move(args.env_vars), std::nullopt, std::nullopt};
  else
    return fail("Invalid transport_type '{}'. Must be 'stdio' or 'http'.", args.transport_type);
  // The two flags are enabled, which a new server always gets, and auto_connect, which is on
  // unless the model said otherwise.
  McpServerConfig config{*id, name, std::move(transport), true, args.auto_connect.value_or(true)};
  auto manager = MORVANE_TRY(need_manager(context));

  // Nothing is stored or started before the user agrees, and nothing is asked about a config that cannot be added.
  if (auto valid = client::validate_server_config(config); !valid)
    return fail("Failed to install MCP server '{}': {}", name, valid.error().message);
  // An install under an id in use replaces that server whole, its environment included: the user is told.
  auto existing = stored::find(user_settings::AppData{context.app.data_folder()}, config.id);
  // A file that cannot be read ends the install here; going on would hide from the user that a
  // server may be replaced. An id that is not stored is no error but an empty optional inside the
  // result.
  if (!existing)
    return fail("Failed to install MCP server '{}': {}", name, existing.error().message);
  // Holds the stored name of the old server, which may differ from the new one, since only the ids
  // have to match.
  std::optional<std::string> replaced;
  if (*existing)
    replaced = (*existing)->config.name;
  auto answer = MORVANE_TRY(ask_to_start(context, config, replaced, token));
  if (!answer.confirmed)
    return refused(config.id, answer, "installing");

  // An error means that the add itself failed. A server that was saved but did not connect still
  // comes back as a row, with another status and its error text.
  auto row = client::add_server(context.app, *manager, std::move(config), token);
  if (!row)
    return fail("Failed to install MCP server '{}': {}", name, row.error().message);
  client::emit_server_health(context.app, manager->list_servers());
  // Success in the answer means connected, not merely saved.
  const bool connected = row->status == ConnectionStatus::connected;
  auto names = tool_names(*row);
  // Built before the answer because it reads names, which is moved into the tools field below.
  std::string message =
      connected ? fmt::format("MCP server '{}' installed and connected successfully. {} tool(s) available: [{}]",
                              row->name, names.size(), joined(names, ", "))
                : fmt::format("MCP server '{}' saved to database but connection failed: {}", row->name,
                              row->error_msg.value_or(""));
  return McpInstalled{.success = connected,
                      .server_id = row->id,
                      .server_name = row->name,
                      .status = std::string(client::status_text(row->status)),
                      .tool_count = row->tools.size(),
                      .tools = std::move(names),
                      .error = row->error_msg,
                      .message = std::move(message)};
}

// Connects a server whose config is already stored. A failed attempt is only logged, so callers
// learn the outcome from the status in list_servers. The failure text is a run-time format string,
// not checked by the compiler: its slots receive the server name and then the error message, and
// it must not ask for more than these two.
void connect_stored(const ToolContext& context, client::manager::McpClientManager& manager,
                    const McpServerConfig& config, std::string_view failure, const CancellationToken& token) {
  const user_settings::AppData data{context.app.data_folder()};
  if (auto connected = manager.connect_server(config, token); connected) {
    manager.cache_tools_to_db(data, config.id);
    manager.try_resolve_direct_command(config.id, data);
  } else {
    logger::warn(kToolTarget, fmt::runtime(failure), config.name, connected.error().message);
  }
}

// Works on a local copy of the stored entry: collect the changes, ask if the server is being
// switched on, save, then bring the running manager in line. Any return before the save leaves
// both file and manager as they were.
Result<McpUpdateAnswer> update_mcp_server(const ToolContext& context, UpdateMcpServerArgs args,
                                          const CancellationToken& token) {
  const std::string& id = args.server_id;
  if (id.empty())
    return fail("server_id is required");
  const auto auto_connect = args.auto_connect;
  const auto enabled = args.enabled;
  auto name = std::move(args.name);
  // An empty name counts as not given, so a request with nothing else in it fails the check below.
  if (name && name->empty())
    name.reset();
  if (!auto_connect && !enabled && !name)
    return fail("At least one of 'auto_connect', 'enabled', or 'name' must be provided to update.");
  auto manager = MORVANE_TRY(need_manager(context));
  const user_settings::AppData data{context.app.data_folder()};
  auto found = MORVANE_TRY(stored::find(data, id));
  if (!found)
    return fail("MCP server '{}' not found in mcp_servers.json. Use list_mcp_servers to get valid IDs.", id);
  auto entry = std::move(*found);

  std::vector<std::string> changes;
  // A given name is recorded even when it equals the stored one, whereas the two flags below count
  // only when they differ.
  if (name) {
    entry.config.name = *name;
    changes.push_back(fmt::format("name='{}'", *name));
  }
  if (auto_connect && *auto_connect != entry.config.auto_connect) {
    entry.config.auto_connect = *auto_connect;
    changes.push_back(fmt::format("auto_connect={}", *auto_connect));
  }
  // Decides whether the user is asked and whether the profile flags are rewritten; the connection
  // steps further down look at the requested value instead.
  const bool enabled_changed = enabled && *enabled != entry.config.enabled;
  if (enabled_changed) {
    entry.config.enabled = *enabled;
    changes.push_back(fmt::format("enabled={}", *enabled));
  }

  // Captures by reference, so each call describes entry and changes as they stand at that moment.
  // When the manager has no row for the id, the status is "unknown" and the tool count 0.
  auto result = [&](const std::vector<McpServerInfo>& rows, bool with_changes, std::string message) {
    auto row = row_of(rows, id);
    McpUpdated out{.server_id = id,
                   .server_name = entry.config.name,
                   .status = row ? std::string(client::status_text(row->status)) : std::string("unknown"),
                   .auto_connect = entry.config.auto_connect,
                   .enabled = entry.config.enabled,
                   .tool_count = row ? row->tools.size() : 0,
                   .message = std::move(message)};
    if (with_changes)
      out.changes = changes;
    return out;
  };
  // Ends before the question, the save and any reconnect: enabled=true for a server that is
  // already on, sent alone, does not restart it.
  if (changes.empty())
    return result(manager->list_servers(), false,
                  "No changes needed \xE2\x80\x94 values were already set as requested.");

  // Switching a server on starts it: the user agrees first, before anything is stored.
  if (enabled_changed && *enabled) {
    // The copy already holds the requested name, so the question shows that one. Nothing is passed
    // as replaced, since the server keeps its own id and entry.
    auto answer = MORVANE_TRY(ask_to_start(context, entry.config, std::nullopt, token));
    if (!answer.confirmed)
      return refused(id, answer, "enabling");
  }

  // Replaces only the config part of the entry; the cached tools and the profile flags stay.
  if (auto saved = stored::upsert_config(data, entry.config); !saved)
    return fail("Failed to save updated server config: {}", saved.error().message);
  // upsert_config has stored the flag already, but a profile's own flag wins over it. set_enabled
  // overwrites those too: with profile 3 at false, enabling the server turns profile 3 to true. It
  // is skipped when the flag did not change, so a mere rename keeps each profile's choice.
  if (enabled_changed)
    if (auto saved = stored::set_enabled(data, id, *enabled); !saved)
      return fail("Failed to save updated server config: {}", saved.error().message);

  if (enabled && !*enabled)
    manager->disconnect_server(id);
  // Turning auto_connect off also ends the present connection instead of waiting for the next
  // start.
  if (auto_connect) {
    if (!*auto_connect) {
      manager->disconnect_server(id);
    } else if (entry.config.enabled) {
      // A server the user switched off is not started by a change of its connection mode.
      auto row = row_of(manager->list_servers(), id);
      // A live connection is left alone; only a missing or unconnected server is started.
      if (!row || row->status != ConnectionStatus::connected)
        connect_stored(context, *manager, entry.config, "[MCP] Failed to reconnect after update for '{}': {}", token);
    }
  }
  // The old connection is dropped first, so the server comes up with the config just saved. This
  // follows the request and not the change: enabled=true sent with a new name restarts a server
  // that was already on.
  if (enabled && *enabled) {
    manager->disconnect_server(id);
    connect_stored(context, *manager, entry.config, "[MCP] Failed to reconnect after enabling '{}': {}", token);
  }
  // Comes before list_servers below, so that the event and the answer are drawn from rows read
  // after the manager got the new values. An empty name optional means that no new name was
  // requested.
  manager->set_server_enabled(id, entry.config.enabled);
  manager->update_server_config(id, entry.config.auto_connect, name);

  auto rows = manager->list_servers();
  client::emit_server_health(context.app, rows);
  return result(rows, true,
                fmt::format("Updated MCP server '{}' ({}): {}", entry.config.name, id, joined(changes, ", ")));
}

// Asks one question for the whole batch, then removes the ids one by one, so a failure on one does
// not stop the rest. When both are given, server_ids wins over server_id.
Result<McpRemoveAnswer> remove_mcp_server(const ToolContext& context, RemoveMcpServerArgs args,
                                          const CancellationToken& token) {
  std::vector<std::string> ids;
  if (args.server_ids)
    ids = std::move(*args.server_ids);
  else if (args.server_id)
    ids.push_back(std::move(*args.server_id));
  if (ids.empty())
    return fail("server_ids is required (array of MCP server IDs to remove)");
  // The manager and the question state are both checked before the user is asked, so no answer is
  // requested that could not be acted on.
  auto manager = MORVANE_TRY(need_manager(context));
  auto state = context.app.try_state<shell::PendingQuestions>();
  if (!state)
    return fail("Confirmation state is not available");

  // The question is filled from the running manager, not from the file. An id without a row is
  // shown as not found but stays in ids, so the loop after the answer still handles it.
  auto rows = (manager)->list_servers();
  McpRemoveQuestion question;
  for (const auto& id : ids) {
    if (auto row = row_of(rows, id))
      question.servers.push_back(
          {row->id, row->name, std::string(client::status_text(row->status)), row->tools.size()});
    else
      question.not_found.push_back(id);
  }
  auto pending = shell::open_question(*state, "mcp");
  question.request_id = pending.request_id;
  context.app.emit(question);
  auto answer = MORVANE_TRY(shell::wait_answer(*state, pending, token));
  if (!answer.confirmed) {
    // Made before ids is moved into the refusal, since it needs their number.
    std::string message =
        fmt::format("User rejected removal of {} MCP server(s){}", ids.size(), comment_suffix(answer.comment, ": "));
    return McpRefusal{.server_ids = std::move(ids), .comment = answer.comment, .message = std::move(message)};
  }

  const user_settings::AppData data{context.app.data_folder()};
  std::vector<McpRemoval> results;
  std::size_t succeeded = 0;
  for (const auto& id : ids) {
    // The running server goes first, the file entry last. If the write fails, the server is gone
    // from the manager while the file still lists it, and this id's result carries the error.
    manager->disconnect_server(id);
    manager->remove_server(id);
    // Success means the file was written without the id; stored::remove does not fail for an id
    // the file never held.
    if (auto removed = stored::remove(data, id); removed) {
      ++succeeded;
      results.push_back(McpRemoval{
          .server_id = id, .success = true, .message = fmt::format("MCP server '{}' removed successfully.", id)});
    } else {
      results.push_back(McpRemoval{.server_id = id,
                                   .success = false,
                                   .error = fmt::format("Failed to remove: {}", removed.error().message),
                                   .message = fmt::format("Failed to remove MCP server '{}' from mcp_servers.json: {}",
                                                          id, removed.error().message)});
    }
  }
  // One event after the loop covers the whole batch.
  client::emit_server_health(context.app, (manager)->list_servers());
  std::string message = fmt::format("Removed {}/{} MCP server(s){}", succeeded, ids.size(),
                                    comment_suffix(answer.comment, " \xE2\x80\x94 User comment: "));
  // ids is copied and not moved here, because fail_count reads its size later in the same
  // initializer. With three ids and one failed write, success is false, the counts are 2 and 1,
  // and the message starts with "Removed 2/3".
  return McpRemoved{.success = succeeded == ids.size(),
                    .comment = answer.comment,
                    .server_ids = ids,
                    .results = std::move(results),
                    .success_count = succeeded,
                    .fail_count = ids.size() - succeeded,
                    .message = std::move(message)};
}

// Leaves out environment values and request headers, which may hold secrets; the arguments are
// shown. "npx" with "-y" and "pkg" gives "stdio: npx -y pkg", joined for reading without shell
// quoting.
std::string transport_text(const client::manager::TransportConfig& transport) {
  if (const auto* http = std::get_if<Http>(&transport))
    return fmt::format("http: {}", http->url);
  const auto& stdio = std::get<Stdio>(transport);
  return stdio.args.empty() ? fmt::format("stdio: {}", stdio.command)
                            : fmt::format("stdio: {} {}", stdio.command, joined(stdio.args, " "));
}

Result<McpServerList> list_mcp_servers(const ToolContext& context, ListMcpServersArgs args, const CancellationToken&) {
  // Any scope other than "workspace" lists every server the manager knows.
  const std::string scope = args.scope.value_or("workspace");
  auto manager = client_manager_of(context);
  auto rows = manager ? manager->list_servers() : std::vector<McpServerInfo>{};
  // Without a value there is no filter; an empty set hides every server.
  std::optional<std::set<std::string>> visible;
  if (scope == "workspace") {
    // Set before the file is read, so a failed read gives an empty list instead of one that
    // ignores the profile.
    visible.emplace();
    // A profile's own flag decides, else the server's general one. A server that is off in general
    // but on for this profile is listed, and the enabled field below still shows the manager's
    // flag.
    if (auto enabled = stored::get_profile_enabled_map(user_settings::AppData{context.app.data_folder()},
                                                       context.workspace_profile_id))
      stored::collect_enabled_ids(*enabled, *visible);
  }
  McpServerList listed{.scope = scope};
  for (const auto& row : rows) {
    if (visible && !visible->count(row.id))
      continue;
    listed.servers.push_back(McpListedServer{.id = row.id,
                                             .name = row.name,
                                             .status = std::string(client::status_text(row.status)),
                                             .enabled = row.enabled,
                                             .tool_count = row.tools.size(),
                                             .tools = tool_names(row),
                                             .transport = transport_text(row.transport),
                                             .error = row.error_msg});
  }
  listed.count = listed.servers.size();
  listed.message = fmt::format("Found {} MCP server(s) (scope: {}).", listed.count, scope);
  return listed;
}

// Has no default case, so compilers that check switches over enums can point out a status added
// later. Disconnected and any value outside the enum reach the last return.
std::string_view status_display(ConnectionStatus status) {
  switch (status) {
  case ConnectionStatus::connecting:
    return "Connecting";
  case ConnectionStatus::connected:
    return "Connected";
  case ConnectionStatus::error:
    return "Error";
  case ConnectionStatus::disconnected:
    break;
  }
  return "Disconnected";
}

// Without a manager the report still comes, with 0 servers and 0.0 MB.
Result<std::string> get_mcp_memory_stats(const ToolContext& context, McpMemoryStatsArgs, const CancellationToken&) {
  auto manager = client_manager_of(context);
  auto rows = manager ? manager->get_server_memory_stats() : std::vector<client::manager::McpServerMemoryInfo>{};
  constexpr double kMegabyte = 1048576.0;
  // Summed in bytes and divided once, so the total can differ from the sum of the rounded lines:
  // two servers of 0.04 MB each show 0.0 while the total shows 0.1.
  std::uint64_t total = 0;
  for (const auto& row : rows)
    total += row.memory_bytes;
  std::string report = fmt::format("MCP SERVER MEMORY\n{} server(s) \xC2\xB7 {:.1f} MB total\n\n", rows.size(),
                                   static_cast<double>(total) / kMegabyte);
  for (const auto& row : rows)
    report += fmt::format("\xE2\x80\xA2 {} ({})\n  {:.1f} MB \xC2\xB7 {} process(es) \xC2\xB7 {} \xC2\xB7 {}\n\n",
                          row.server_name, row.server_id, static_cast<double>(row.memory_bytes) / kMegabyte,
                          row.process_count, row.transport_type, status_display(row.status));
  return report;
}

} // namespace

// Each entry ties a tool name to its argument record, answer type and handler; the four tools with
// a structured answer also get a formatter to render it.
void add_management_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  table.add(tool<InstallMcpServerArgs, McpInstallAnswer, &install_mcp_server>("install_mcp_server")
                .rendered_by(&tf::format_mcp_install));
  table.add(tool<UpdateMcpServerArgs, McpUpdateAnswer, &update_mcp_server>("update_mcp_server")
                .rendered_by(&tf::format_mcp_update));
  table.add(tool<RemoveMcpServerArgs, McpRemoveAnswer, &remove_mcp_server>("remove_mcp_server")
                .rendered_by(&tf::format_mcp_remove));
  table.add(tool<ListMcpServersArgs, McpServerList, &list_mcp_servers>("list_mcp_servers")
                .rendered_by(&tf::format_mcp_server_list));
  // The report is the text the model reads.
  table.add(tool<McpMemoryStatsArgs, std::string, &get_mcp_memory_stats>("get_mcp_memory_stats"));
}

} // namespace morvane::mcp
