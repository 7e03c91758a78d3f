/*
 * Supplies what the agent loop tests share: one temporary database per process, rows to seed it
 * and read it back, and the set of services a run is given. The seeding and reading helpers all
 * work on that database through pooled connections, so tests are kept apart by distinct ids rather
 * than by separate storage. Building the services or inserting a chat brings the database up on
 * first use; inserting or reading a message relies on one of those having happened.
 */
#include "loop_fixture.hpp"

#include <atomic>
#include <cstdlib>

#include "files/tool_rows.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "system/live_tier.hpp"
#include "system/tool_rows.hpp"
#include "tasks/pending_queue.hpp"
#include "tools/tool_table.hpp"
#include "tree/message_tree.hpp"

namespace morvane::agent_test {

// The loop reads each call's traits (its call id, the file-write mark) from the process's table, which the
// program's set-up fills with the families' rows; these runs start no set-up.
[[maybe_unused]] const bool kFamilyRowsAdded = [] {
  files::add_tools(commands::tool_executor::tool_table());
  system::add_tools(commands::tool_executor::tool_table());
  // The value means nothing by itself: initialising a namespace-scope constant is what runs the
  // two calls above, once per process.
  return true;
}();

const std::filesystem::path& data_home() {
  static const std::filesystem::path folder = [] {
    // Static, so the folder outlives this lambda and stays for the rest of the process.
    static test_support::TempFolder root{"morvane-agent-loop"};
    ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
    // Runs after the variable is set, so anything that reads it from here on gets the temporary
    // folder. A failure is reported once and not retried, since later calls return the stored
    // path.
    auto initialised = database::initialize_database();
    if (!initialised)
      ADD_FAILURE() << initialised.error().message;
    return root.path();
  }();
  return folder;
}

// A failed assertion returns from this helper only; the calling test goes on.
void insert_chat(const std::string& chat_id, bool task_nag) {
  data_home();
  auto connection = database::get_connection();
  ASSERT_TRUE(connection) << connection.error().message;
  auto inserted = (*connection)
                      ->execute("INSERT INTO chats (id, title, updatedAt, taskNagEnabled) VALUES (?1, ?2, 0, ?3)",
                                chat_id, "chat", task_nag ? 1 : 0);
  ASSERT_TRUE(inserted) << inserted.error().message;
}

void insert_message(const std::string& chat_id, const std::string& id, const std::string& role,
                    const std::optional<std::string>& parent, std::int64_t timestamp, const nlohmann::json& data) {
  auto connection = database::get_connection();
  ASSERT_TRUE(connection) << connection.error().message;
  auto inserted = commands::message_tree::insert_message(**connection, {.chat_id = chat_id,
                                                                        .id = id,
                                                                        .role = role,
                                                                        .parent_id = parent,
                                                                        .timestamp = timestamp,
                                                                        .status = "complete",
                                                                        .data = data});
  ASSERT_TRUE(inserted) << inserted.error().message;
  // The newest insert becomes the chat's leaf, so a question followed by its answer leaves the
  // leaf at the answer.
  auto leaf = commands::message_tree::update_chat_leaf(**connection, chat_id, id);
  ASSERT_TRUE(leaf) << leaf.error().message;
}

// Gives JSON null when the connection, the query or the row is missing, so a test polling
// `["status"]` simply compares unequal until the row exists. Text that doesn't parse yields a
// discarded value instead of throwing here.
nlohmann::json stored_data(const std::string& message_id) {
  auto connection = database::get_connection();
  if (!connection)
    return nullptr;
  auto statement = (*connection)->prepare("SELECT data FROM messages WHERE id = ?1");
  if (!statement)
    return nullptr;
  statement->bind(1, message_id);
  auto row = statement->step();
  if (!row || !*row)
    return nullptr;
  return nlohmann::json::parse(statement->text(0), nullptr, false);
}

// One counter serves all prefixes: "failure-chat" may get `failure-chat-1` and the next "ai" then
// gets `ai-2`.
std::string unique_id(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

orchestrator::RunServices test_services(const llm_test::EventRecorder& recorder,
                                        const std::filesystem::path& settings_folder,
                                        std::shared_ptr<commands::tool_executor::AgentToolExecutor> tools) {
  data_home();
  orchestrator::RunServices services;
  services.app = recorder.app();
  services.emitter = recorder.emitter();
  services.app_emitter = commands::response_handler::EventEmitter(recorder.app());
  services.app_client = std::make_shared<providers::AppClient>();
  services.app_client->http = http::shared_client();
  services.http = services.app_client->http;
  services.tool_state = std::make_shared<commands::tool_executor::ToolState>();
  services.live_tier = std::make_shared<commands::live_tier::LiveTierState>();
  services.pending = std::make_shared<commands::pending_queue::PendingMessageQueue>();
  services.tools = tools ? std::move(tools) : std::make_shared<commands::tool_executor::UnknownToolExecutor>();
  // Tests downcast the clock to this type to read the recorded waits, so it can't be swapped for
  // another alone.
  services.clock = std::make_shared<RecordingClock>();
  services.data = user_settings::AppData{settings_folder};
  services.make_window = [](const std::string& model, const std::string& key,
                            std::optional<std::uint64_t> context) -> std::unique_ptr<orchestrator::RunWindow> {
    return std::make_unique<orchestrator::SlidingRunWindow>(
        commands::agent::context_window::SlidingWindow::new_for_model(model, key, context));
  };
  services.ticker_period = std::chrono::milliseconds(50);
  return services;
}

} // namespace morvane::agent_test
