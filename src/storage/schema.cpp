#include "storage/schema.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "storage/database.hpp"

namespace morvane::database::schema {

namespace {

// In creation order. Tables that others reference come before them; IF NOT EXISTS keeps what a file has.
constexpr const char* kCreateStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS files (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        workspace_path TEXT NOT NULL,
        path TEXT NOT NULL,
        last_modified INTEGER NOT NULL,
        hash TEXT NOT NULL,
        UNIQUE(workspace_path, path)))",
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(embedding float[768] distance_metric=cosine))",
    R"(CREATE TABLE IF NOT EXISTS remote_command_audit (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        workspace_id INTEGER NOT NULL,
        command TEXT NOT NULL,
        cwd TEXT,
        exit_code INTEGER,
        started_at INTEGER NOT NULL,
        duration_ms INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS chunk_metadata (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        file_id INTEGER NOT NULL,
        text_content TEXT NOT NULL,
        FOREIGN KEY(file_id) REFERENCES files(id) ON DELETE CASCADE))",
    // A file's chunks are found by their file at every re-index and every removal (the cascade from `files` too):
    // without it each of those read the whole chunk table.
    "CREATE INDEX IF NOT EXISTS idx_chunk_metadata_file_id ON chunk_metadata(file_id)",
    R"(CREATE TABLE IF NOT EXISTS chats (
        id TEXT PRIMARY KEY,
        title TEXT,
        currentLeafId TEXT,
        lastInteractionId TEXT,
        updatedAt INTEGER,
        activeCacheName TEXT,
        workspaceProfileId TEXT,
        taskNagEnabled INTEGER DEFAULT 0,
        agentMode TEXT DEFAULT 'regular',
        parentChatId TEXT,
        selectedProvider TEXT,
        selectedModel TEXT))",
    R"(CREATE TABLE IF NOT EXISTS messages (
        id TEXT PRIMARY KEY,
        chat_id TEXT NOT NULL,
        role TEXT NOT NULL,
        parentId TEXT,
        timestamp INTEGER NOT NULL,
        status TEXT DEFAULT 'complete',
        model TEXT,
        is_deleted INTEGER DEFAULT 0,
        is_summary INTEGER DEFAULT 0,
        data TEXT,
        text TEXT,
        step INTEGER,
        content TEXT,
        cost REAL,
        loop_count INTEGER,
        max_loops INTEGER,
        reaction TEXT,
        is_edited INTEGER DEFAULT 0,
        thought_text TEXT,
        interaction_id TEXT,
        previous_interaction_id TEXT,
        service_tier TEXT,
        elapsed_time REAL,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_messages_chat_id ON messages(chat_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_chats_updated_at ON chats(updatedAt)",
    "CREATE INDEX IF NOT EXISTS idx_messages_status ON messages(status)",
    "CREATE INDEX IF NOT EXISTS idx_messages_model ON messages(model)",
    R"(CREATE TABLE IF NOT EXISTS blobs (
        hash TEXT PRIMARY KEY,
        content TEXT))",
    R"(CREATE TABLE IF NOT EXISTS keyval (
        key TEXT PRIMARY KEY,
        value TEXT))",
    R"(CREATE TABLE IF NOT EXISTS agent_memory (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        key TEXT NOT NULL,
        value TEXT NOT NULL,
        category TEXT,
        workspace_path TEXT,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        UNIQUE(key, workspace_path)))",
    "CREATE INDEX IF NOT EXISTS idx_agent_memory_category ON agent_memory(category)",
    "CREATE INDEX IF NOT EXISTS idx_agent_memory_workspace ON agent_memory(workspace_path)",
    R"(CREATE TABLE IF NOT EXISTS saved_python (
        name TEXT PRIMARY KEY,
        file_path TEXT,
        code TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS diagnostic_chunks (
        chat_id TEXT NOT NULL,
        message_id TEXT NOT NULL,
        step REAL NOT NULL,
        chunks_json TEXT NOT NULL,
        request_payload_json TEXT,
        response_headers_json TEXT,
        timing_json TEXT,
        PRIMARY KEY(chat_id, message_id, step),
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS tasks (
        id TEXT PRIMARY KEY,
        chat_id TEXT NOT NULL,
        parent_id TEXT,
        title TEXT NOT NULL,
        description TEXT,
        status TEXT DEFAULT 'pending',
        order_index INTEGER DEFAULT 0,
        created_at INTEGER,
        updated_at INTEGER,
        completed_at INTEGER,
        is_immune INTEGER DEFAULT 0,
        skip_reason TEXT,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE,
        FOREIGN KEY(parent_id) REFERENCES tasks(id) ON DELETE CASCADE))",
    // A message queued for a chat's running answer, until the run stores it in the answer or hands it back.
    R"(CREATE TABLE IF NOT EXISTS queued_messages (
        id TEXT PRIMARY KEY,
        chat_id TEXT NOT NULL,
        text TEXT NOT NULL,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS group_chats (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        parent_chat_id TEXT,
        created_at INTEGER NOT NULL,
        FOREIGN KEY(parent_chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS group_chat_members (
        group_id TEXT NOT NULL,
        chat_id TEXT NOT NULL,
        joined_at INTEGER NOT NULL,
        PRIMARY KEY(group_id, chat_id),
        FOREIGN KEY(group_id) REFERENCES group_chats(id) ON DELETE CASCADE,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS group_chat_messages (
        id TEXT PRIMARY KEY,
        group_id TEXT NOT NULL,
        sender_chat_id TEXT NOT NULL,
        sender_name TEXT,
        message TEXT NOT NULL,
        timestamp INTEGER NOT NULL,
        is_system INTEGER DEFAULT 0,
        FOREIGN KEY(group_id) REFERENCES group_chats(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_group_chat_messages_group_id ON group_chat_messages(group_id)",
    // The agent loop asks every iteration for a group's messages after a read mark: with the time in the index it
    // reads only those, in order, instead of the whole group.
    "CREATE INDEX IF NOT EXISTS idx_group_chat_messages_group_time ON group_chat_messages(group_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_group_chat_members_chat_id ON group_chat_members(chat_id)",
    "CREATE INDEX IF NOT EXISTS idx_chats_parent_chat_id ON chats(parentChatId)",
    "CREATE INDEX IF NOT EXISTS idx_group_chat_messages_sender ON group_chat_messages(sender_chat_id)",
    R"(CREATE TABLE IF NOT EXISTS group_chat_read_state (
        group_id TEXT NOT NULL,
        chat_id TEXT NOT NULL,
        last_read_timestamp INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY(group_id, chat_id),
        FOREIGN KEY(group_id) REFERENCES group_chats(id) ON DELETE CASCADE,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_tasks_chat_id ON tasks(chat_id)",
    R"(CREATE TABLE IF NOT EXISTS message_thoughts (
        message_id TEXT NOT NULL,
        turn INTEGER NOT NULL,
        text TEXT NOT NULL,
        order_index INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY(message_id, turn),
        FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS message_edit_history (
        message_id TEXT NOT NULL,
        text TEXT NOT NULL,
        edited_at INTEGER NOT NULL,
        PRIMARY KEY(message_id, edited_at),
        FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS message_text_boundaries (
        message_id TEXT NOT NULL,
        turn INTEGER NOT NULL,
        len INTEGER NOT NULL,
        PRIMARY KEY(message_id, turn),
        FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS message_parts (
        message_id TEXT NOT NULL,
        order_index INTEGER NOT NULL,
        turn INTEGER,
        part_type TEXT,
        part_id TEXT,
        function_call_json TEXT,
        function_response_json TEXT,
        text_snapshot TEXT,
        thoughts_snapshot_json TEXT,
        FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_message_parts_msg ON message_parts(message_id)",
    R"(CREATE TABLE IF NOT EXISTS message_logs (
        message_id TEXT NOT NULL,
        order_index INTEGER NOT NULL,
        turn INTEGER,
        log_type TEXT,
        call_id TEXT,
        text TEXT,
        full TEXT,
        timestamp INTEGER,
        is_expanded INTEGER DEFAULT 0,
        FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE))",
    "CREATE INDEX IF NOT EXISTS idx_message_logs_msg ON message_logs(message_id)",
    R"(CREATE TABLE IF NOT EXISTS context_window_state (
        chat_id TEXT PRIMARY KEY,
        summary_preview TEXT,
        active_turn_count INTEGER DEFAULT 0,
        total_uncached_tokens INTEGER DEFAULT 0,
        total_tokens INTEGER DEFAULT 0,
        calibrated_total_tokens INTEGER DEFAULT 0,
        calibration_ratio REAL,
        trigger_reason TEXT,
        evicted_turn_count INTEGER DEFAULT 0,
        model_name TEXT,
        safety_net_threshold INTEGER,
        hard_limit_threshold INTEGER,
        payload_cap INTEGER,
        system_prompt_token_count INTEGER,
        tools_schema_token_count INTEGER,
        FOREIGN KEY(chat_id) REFERENCES chats(id) ON DELETE CASCADE))",
    R"(CREATE TABLE IF NOT EXISTS exchange_rates (
        currency_code TEXT PRIMARY KEY,
        rate REAL NOT NULL,
        name TEXT,
        fetched_at INTEGER NOT NULL))",
};

// The chat list's message count kept per chat. Counting a chat's live rows at every listing read every message
// row (its `is_deleted` is in no index), so the start grew with every message stored; the triggers keep one row per
// chat with live messages, equal to `COUNT(*) … WHERE chat_id = ? AND is_deleted = 0`, through every insert,
// delete (the chats' cascade included) and change of a row's chat or deleted flag.
constexpr std::string_view kLiveCountTable = "chat_message_counts";
constexpr std::string_view kLiveCountTriggers[] = {"chat_message_counts_insert", "chat_message_counts_delete",
                                                   "chat_message_counts_update"};
constexpr const char* kLiveCountStatements = R"(
DROP TRIGGER IF EXISTS chat_message_counts_insert;
DROP TRIGGER IF EXISTS chat_message_counts_delete;
DROP TRIGGER IF EXISTS chat_message_counts_update;
DROP TABLE IF EXISTS chat_message_counts;
CREATE TABLE chat_message_counts (
    chat_id TEXT NOT NULL PRIMARY KEY,
    live INTEGER NOT NULL) WITHOUT ROWID;
CREATE TRIGGER chat_message_counts_insert AFTER INSERT ON messages WHEN NEW.is_deleted = 0 BEGIN
    INSERT INTO chat_message_counts (chat_id, live) VALUES (NEW.chat_id, 1)
        ON CONFLICT(chat_id) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER chat_message_counts_delete AFTER DELETE ON messages WHEN OLD.is_deleted = 0 BEGIN
    UPDATE chat_message_counts SET live = live - 1 WHERE chat_id = OLD.chat_id;
    DELETE FROM chat_message_counts WHERE chat_id = OLD.chat_id AND live <= 0;
END;
CREATE TRIGGER chat_message_counts_update AFTER UPDATE OF chat_id, is_deleted ON messages
    WHEN OLD.chat_id IS NOT NEW.chat_id OR (OLD.is_deleted = 0) IS NOT (NEW.is_deleted = 0) BEGIN
    UPDATE chat_message_counts SET live = live - 1 WHERE chat_id = OLD.chat_id AND OLD.is_deleted = 0;
    DELETE FROM chat_message_counts WHERE chat_id = OLD.chat_id AND live <= 0;
    INSERT INTO chat_message_counts (chat_id, live) SELECT NEW.chat_id, 1 WHERE NEW.is_deleted = 0
        ON CONFLICT(chat_id) DO UPDATE SET live = live + 1;
END;
INSERT INTO chat_message_counts (chat_id, live)
    SELECT chat_id, COUNT(*) FROM messages WHERE is_deleted = 0 GROUP BY chat_id;
)";

// Written out rather than formatted from kTables: table names cannot be bound as parameters.
constexpr const char* kDropStatements[] = {"DROP TABLE IF EXISTS message_logs",
                                           "DROP TABLE IF EXISTS message_parts",
                                           "DROP TABLE IF EXISTS message_text_boundaries",
                                           "DROP TABLE IF EXISTS message_edit_history",
                                           "DROP TABLE IF EXISTS message_thoughts",
                                           "DROP TABLE IF EXISTS diagnostic_chunks",
                                           "DROP TABLE IF EXISTS context_window_state",
                                           "DROP TABLE IF EXISTS exchange_rates",
                                           "DROP TABLE IF EXISTS tasks",
                                           "DROP TABLE IF EXISTS queued_messages",
                                           "DROP TABLE IF EXISTS group_chat_read_state",
                                           "DROP TABLE IF EXISTS group_chat_messages",
                                           "DROP TABLE IF EXISTS group_chat_members",
                                           "DROP TABLE IF EXISTS group_chats",
                                           "DROP TABLE IF EXISTS messages",
                                           "DROP TABLE IF EXISTS chats",
                                           "DROP TABLE IF EXISTS blobs",
                                           "DROP TABLE IF EXISTS keyval",
                                           "DROP TABLE IF EXISTS chunk_metadata",
                                           "DROP TABLE IF EXISTS files",
                                           "DROP TABLE IF EXISTS vec_chunks",
                                           "DROP TABLE IF EXISTS remote_command_audit",
                                           "DROP TABLE IF EXISTS agent_memory",
                                           "DROP TABLE IF EXISTS saved_python",
                                           "DROP TABLE IF EXISTS chat_message_counts"};
static_assert(std::size(kDropStatements) == kTables.size());

constexpr const char* kLogTarget = "morvane::database";

// The tables whose columns tell an older layout from the current one, each with the column only the current one has.
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"messages", "text"}, {"diagnostic_chunks", "timing_json"}, {"message_parts", "thoughts_snapshot_json"}};

// What a start needs to know of the file, read in one statement: every start runs it, and each statement's
// compilation was most of the start's checks.
constexpr const char* kLayoutQuery = R"(
SELECT 'object', type, name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')
UNION ALL
SELECT 'column', m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p
 WHERE m.type = 'table' AND m.name IN ('messages', 'diagnostic_chunks', 'message_parts')
UNION ALL
SELECT 'chat index', '', (SELECT group_concat(name, ',') FROM
  (SELECT name FROM pragma_index_info('idx_messages_chat_id') ORDER BY seqno)))";

Result<void> back_up(Connection& connection, const std::filesystem::path& backup) {
  // Made here, empty and private, so that the copy never exists with wider permissions; an existing file
  // is never overwritten.
  int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot create {}: {}", backup.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  // Copies through this connection, so committed pages still in the write-ahead log are included.
  auto statement = connection.prepare("VACUUM INTO ?");
  Result<void> copied = statement ? statement->bind(1, backup.string()).run() : tl::unexpected(statement.error());
  if (!copied) {
    std::error_code ignored;
    std::filesystem::remove(backup, ignored);
  }
  return copied;
}

// The kind ("table" or "index") and name of what a `CREATE [VIRTUAL] TABLE|INDEX IF NOT EXISTS name …` statement
// makes; empty for any other text.
std::pair<std::string_view, std::string_view> created_object(std::string_view statement) {
  constexpr std::string_view kCreate = "CREATE ";
  constexpr std::string_view kVirtual = "VIRTUAL ";
  constexpr std::string_view kIfNotExists = " IF NOT EXISTS ";
  if (!statement.starts_with(kCreate))
    return {};
  statement.remove_prefix(kCreate.size());
  if (statement.starts_with(kVirtual))
    statement.remove_prefix(kVirtual.size());
  std::string_view kind;
  if (statement.starts_with("TABLE"))
    kind = "table";
  else if (statement.starts_with("INDEX"))
    kind = "index";
  statement.remove_prefix(std::min<std::size_t>(5, statement.size()));
  if (kind.empty() || !statement.starts_with(kIfNotExists))
    return {};
  statement.remove_prefix(kIfNotExists.size());
  return {kind, statement.substr(0, statement.find_first_of(" ("))};
}

bool has(const Layout::Objects& present, std::string_view kind, std::string_view name) {
  return present.contains({std::string(kind), std::string(name)});
}

// A file without the kept counts, or with only part of them (its triggers lost with a dropped `messages`), gets
// them made afresh and filled from its rows in one transaction, so that a count is never read half-kept.
Result<void> ensure_live_counts(Connection& connection, const Layout::Objects& present) {
  bool whole = has(present, "table", kLiveCountTable);
  for (std::string_view trigger : kLiveCountTriggers)
    whole = whole && has(present, "trigger", trigger);
  // A kept older `messages` without the flag has nothing to count by; asked only when something is to be made, since
  // every start comes here.
  if (whole || !has_column(connection, "messages", "is_deleted"))
    return {};
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  MORVANE_TRY(connection.execute_batch(kLiveCountStatements));
  return transaction.commit();
}

} // namespace

Result<Layout> read_layout(Connection& connection) {
  Layout layout;
  auto statement = MORVANE_TRY(connection.prepare(kLayoutQuery));
  while (MORVANE_TRY(statement.step())) {
    std::string_view what = statement.text_view(0);
    if (what == "object") {
      layout.objects.emplace(statement.text(1), statement.text(2));
    } else if (what == "column") {
      layout.columns.emplace(statement.text(1), statement.text(2));
    } else if (!statement.is_null(2)) {
      layout.chat_index_columns = statement.text(2);
    }
  }
  return layout;
}

bool needs_reset(const Layout& layout) {
  bool mismatch = false;
  for (auto [table, marker] : kMarkers) {
    if (has(layout.objects, "table", table) && !layout.columns.contains({std::string(table), std::string(marker)}))
      mismatch = true;
  }
  return mismatch;
}

bool needs_reset(Connection& connection) {
  // A file that cannot be inspected counts as current, so that it is never reset.
  auto layout = read_layout(connection);
  return layout && needs_reset(*layout);
}

Result<void> reset(Connection& connection, const std::filesystem::path& backup) {
  if (auto copied = back_up(connection, backup); !copied) {
    return fail("failed to back up the database to {} before resetting its layout; nothing was dropped: {}",
                backup.string(), copied.error().message);
  }
  logger::warn(kLogTarget, "[DB] Schema mismatch detected — existing tables missing promoted columns. "
                           "Dropping all tables for fresh recreation.");
  logger::warn(kLogTarget, "[DB] The database was backed up to {} before the reset.", backup.string());
  if (auto off = connection.execute_batch("PRAGMA foreign_keys=OFF;"); !off)
    return off;
  for (const char* drop : kDropStatements) {
    // A table that cannot be dropped stays; its successor in the list is still tried.
    (void)connection.execute_batch(drop);
  }
  return connection.execute_batch("PRAGMA foreign_keys=ON;");
}

Result<void> create(Connection& connection) {
  return create(connection, MORVANE_TRY(read_layout(connection)));
}

Result<void> create(Connection& connection, Layout layout) {
  // An older file may have the chat-by-time index on other columns: only such an index is dropped, so that its
  // statement below rebuilds it. Dropping it on every start would write at every start, and a start on a full disk
  // would fail.
  if (layout.chat_index_columns && *layout.chat_index_columns != "chat_id,timestamp") {
    MORVANE_TRY(connection.execute_batch("DROP INDEX idx_messages_chat_id"));
    layout.objects.erase({"index", "idx_messages_chat_id"});
  }
  // A statement whose table or index the file already has changes nothing: only the others run, instead of
  // compiling all of them at every start.
  const Layout::Objects& present = layout.objects;
  for (const char* statement : kCreateStatements) {
    auto [kind, name] = created_object(statement);
    if (!kind.empty() && has(present, kind, name))
      continue;
    if (auto done = connection.execute_batch(statement); !done)
      return done;
  }
  // The message tree's walks look children up by parent, oldest first: without this index each step scans the
  // whole chat. A kept older `messages` table without `parentId` goes without it.
  if (!has(present, "index", "idx_messages_parent") && has_column(connection, "messages", "parentId")) {
    if (auto done =
            connection.execute_batch("CREATE INDEX IF NOT EXISTS idx_messages_parent ON messages(chat_id, parentId, "
                                     "timestamp)");
        !done)
      return done;
  }
  return ensure_live_counts(connection, present);
}

} // namespace morvane::database::schema
