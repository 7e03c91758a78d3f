// The events the core sends the interface's windows, each with the record its payload is written from, so that the
// interface's types of the payloads are generated like those of the command answers.

#include <map>
#include <string>
#include <variant>

#include "app/command_table.hpp"
#include "app/handlers.hpp"
#include "app/setup.hpp"
#include "llm/agent_event.hpp"
#include "logging/chat_aware_logger.hpp"
#include "mcp/client_state.hpp"
#include "mcp/events.hpp"
#include "providers/api_keys.hpp"
#include "providers/interactions.hpp"
#include "remote/auto_start.hpp"
#include "remote/messages.hpp"
#include "remote/relay.hpp"
#include "remote/server.hpp"
#include "rows/typescript.hpp"
#include "semantic/semantic_index.hpp"
#include "semantic/settings_watcher.hpp"
#include "semantic/workspace_watcher.hpp"
#include "storage/chat_records.hpp"
#include "storage/group_chats.hpp"
#include "storage/message_cost.hpp"
#include "storage/message_load.hpp"
#include "subagents/events.hpp"
#include "system/connectivity.hpp"
#include "system/window_manager.hpp"
#include "tasks/pending_queue.hpp"
#include "tools/command_output.hpp"
#include "tree/tree_records.hpp"

namespace morvane::app {

namespace {

using rows::event_row;
using rows::EventEntry;
using rows::typescript_type;
using rows::TypeScriptTypes;

// One kind of "agent-event": {"type": <its name>, "payload": <its record>}.
template <class Payload> std::string agent_event_kind(TypeScriptTypes& types, std::string_view type) {
  // The kind's name goes between the quotes unescaped, so it must hold no quote or backslash. For
  // a name x and a payload type T the text is { "type": "x"; "payload": T }. `types` is handed
  // through so that all kinds of one description share the same collection.
  return "{ \"type\": \"" + std::string(type) + "\"; \"payload\": " + typescript_type<Payload>(types) + " }";
}

// "agent-event": every kind of AgentEvent, those sent beside a run's own (a parent stopping its child, a stateful
// provider's id of the answer, a batched summary's progress) included.
std::string agent_event_typescript(TypeScriptTypes& types) {
  using commands::response_handler::AgentEvent;
  // Each kind adds its own line break and bar, the first one included: TypeScript accepts a
  // leading bar in a union, so the first kind needs no special case.
  std::string kinds;
  // The lambda is called on the spot only to get the indices as a pack; the comma fold then runs
  // from left to right, so the kinds come out in the variant's order. A variant of three
  // alternatives gives I = 0, 1, 2 and three lines. type_names[I] must name alternative I:
  // reordering one list without the other still compiles but pairs names with the wrong payloads.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((kinds += "\n    | " +
               agent_event_kind<std::variant_alternative_t<I, AgentEvent::variant>>(types, AgentEvent::type_names[I])),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<AgentEvent::variant>>{});
  return kinds;
}

// For payloads that carry their own event_name; one without it does not compile here. Plain
// payloads such as std::string or a vector have no such member, so their rows pass the name to the
// overload from `rows`.
template <class Payload> EventEntry event_row() {
  return event_row<Payload>(Payload::event_name);
}

// An event that carries null: only its arrival tells.
EventEntry bare_event(std::string_view name) {
  // null is written the same way as a JSON value and as a TypeScript type, and it needs no
  // declaration, so the type collection is left unused.
  return EventEntry{name, [](TypeScriptTypes&) { return std::string("null"); }};
}

} // namespace

// `--describe-commands` calls this before any application is started, so building the rows must
// not depend on running state.
std::span<const EventEntry> event_table() {
  // Built once, on the first call. The agent event goes in as a bare function because its payload
  // is a union over a variant's alternatives rather than one record; its text is made when that
  // function is called, not while the table is built.
  static const std::vector<EventEntry> table{
      EventEntry{commands::response_handler::AgentEvent::event_name, &agent_event_typescript},
      event_row<commands::message_tree::TreeSnapshot>("tree-update"),
      event_row<commands::message_tree::BranchSwitched>(),
      event_row<commands::tool_executor::CommandOutput>(),
      event_row<commands::connectivity::ConnectivityChanged>(),
      event_row<DiskFull>(),
      event_row<DataFolderProblem>(),
      event_row<MenuCommand>(),
      event_row<commands::sub_agent::GroupChatMessage>(subagents::kGroupChatMessageEvent),
      event_row<subagents::SubAgentSpawned>(),
      event_row<subagents::SubAgentDeleteQuestion>(),
      event_row<subagents::SubAgentDeleted>(),
      event_row<subagents::SubAgentResume>(),
      event_row<mcp::McpInstallQuestion>(),
      event_row<mcp::McpRemoveQuestion>(),
      event_row<std::vector<commands::mcp_client::manager::McpServerInfo>>(mcp::kServerHealthEvent),
      event_row<std::vector<std::string>>(mcp::kIdleDisconnectEvent),
      event_row<commands::pending_queue::PendingQueueUpdate>(),
      event_row<std::string>(api_keys::kKeyChangedEvent),
      event_row<commands::remote_server::RemoteAccessPause>(),
      event_row<commands::remote_server::RemoteAccessPauseEnded>(),
      event_row<commands::remote_server::RemoteWaitingBrowser>(),
      event_row<commands::remote_server::RemoteServerAutoStarted>(),
      event_row<commands::remote_server::client_message::Invoke>(commands::remote_server::kRelayEvent),
      event_row<commands::response_handler::Toast>(),
      event_row<watcher::SettingsFileChanged>(),
      event_row<watcher::WatcherLogLine>(),
      event_row<watcher::IndexStatus>(),
      event_row<std::string>(semantic::kWatcherStatusEvent),
      event_row<commands::window_manager::PanelChatChanged>(),
      event_row<commands::database::MessageLoadProgress>(),
      event_row<commands::database::BackfillProgress>(),
      event_row<commands::database::ChatListChanged>(),
      event_row<std::map<std::string, std::string>>(commands::interactions::kProxyHeadersEvent),
      event_row<logger::LogLine>(),
      bare_event(kMainWindowClosing),
      bare_event(commands::remote_server::kClientConnected),
      bare_event(commands::remote_server::kClientDisconnected),
  };
  // The span only refers to the vector, which is static and const, so callers may keep it while
  // the program runs.
  return table;
}

} // namespace morvane::app
