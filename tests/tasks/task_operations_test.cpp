// The task list's operations on a real database file through the process-wide pool (foreign keys on), checked with
// the sqlite3 CLI, and the events they send. A program of its own: a process installs the pool once.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "storage/storage_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/captured_log.hpp"
#include "tasks/task_export.hpp"
#include "tasks/task_operations.hpp"
#include "tasks/task_table.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_table.hpp"
#include "json/write.hpp"

namespace {

namespace ops = morvane::commands::tasks;
namespace storage_test = morvane::storage_test;
using morvane::commands::tasks::Task;
using json = nlohmann::json;

// One data folder for the whole program: the pool, once installed, keeps its file.
const std::filesystem::path& data_home() {
  // The static runs its initialiser once, however many tests ask for it. The variable has to be
  // set before the database is initialised, so that the pool opens its file in the temporary
  // folder. A throw leaves the static unset, and the next call tries again.
  static const std::filesystem::path home = [] {
    // Static as well, so that the folder outlives the lambda, which hands back only its path.
    static storage_test::TempFolder folder{"morvane-tasks"};
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    auto ready = morvane::database::initialize_database();
    if (!ready)
      throw std::runtime_error(ready.error().message);
    return folder.path();
  }();
  return home;
}

// The path is dereferenced unchecked, so call this only after data_home() has succeeded, as SetUp
// ensures.
std::filesystem::path db_file() {
  return *morvane::database::get_db_path();
}

// Reads and writes the file from outside the pool, so a check does not lean on the code under
// test. Output comes as text with a newline after each row, hence expected values such as "0\n".
std::string cli(const std::string& sql) {
  return storage_test::run_sqlite_cli(db_file(), sql);
}

// All tests share one database file and are kept apart only by the chat id each one makes for
// itself. Queries and expectations must therefore name the chat.
class TaskList : public ::testing::Test {
protected:
  void SetUp() override {
    (void)data_home();
    harness.start(morvane::shell::Builder());
    // The counter keeps ids apart even where test names repeat, as under --gtest_repeat. The id is
    // spliced into SQL and JSON without escaping, so it must stay free of quotes.
    chat =
        "chat-" + std::to_string(++chats_made) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    add_chat(chat);
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  static void add_chat(const std::string& id) {
    auto pooled = morvane::database::get_connection();
    ASSERT_TRUE(pooled);
    storage_test::insert_chat(**pooled, id);
  }

  morvane::commands::response_handler::EventEmitter events() const {
    return morvane::commands::response_handler::EventEmitter(harness.handle());
  }

  // The events the main window received since the last call, as written (key order kept).
  std::vector<std::string> take_events(const std::string& name) {
    // Waiting for "no event" would need a timeout, so a marker with a fresh name is emitted last,
    // and everything delivered before it counts as received. Events of other names read on the way
    // are dropped, so a later call cannot ask for them.
    const std::string marker = "tasks-test-marker-" + std::to_string(++markers);
    harness.handle().emit(marker, nullptr);
    std::vector<std::string> received;
    // The deliveries may arrive over several polls. The vector lives outside the lambda and keeps
    // what earlier polls found, until the marker ends the wait.
    const bool seen = morvane::shell::testing::eventually([&] {
      for (auto& delivery : harness.shell->take_deliveries()) {
        if (delivery.window != "main")
          continue;
        if (delivery.event == marker)
          return true;
        if (delivery.event == name)
          received.push_back(delivery.payload);
      }
      return false;
    });
    EXPECT_TRUE(seen);
    return received;
  }

  // Spelled out as text because take_events returns payloads as written: this pins the key order
  // and the null task as well as the values.
  std::string list_update(const std::string& action) const {
    return R"({"type":"taskUpdate","payload":{"chat_id":")" + chat + R"(","action":")" + action + R"(","task":null}})";
  }

  // Without a parent argument the task becomes a root, or a child of the chat's immune task if
  // there is one; an empty string forces a root. On failure the test is marked failed and goes on
  // with an empty Task, since ASSERT cannot be used in a function that returns a value.
  Task made(const std::string& title, std::optional<std::string> parent = std::nullopt,
            std::optional<std::string> description = std::nullopt) {
    auto task = ops::create_task(chat, title, description, parent);
    EXPECT_TRUE(task) << task.error().message;
    return task.value_or(Task{});
  }

  // Supplies a reason only for "skipped", which is refused without one.
  void set_status(const std::string& id, const std::string& status) {
    auto changed =
        ops::update_task_status(id, status, status == "skipped" ? std::optional<std::string>("why") : std::nullopt);
    ASSERT_TRUE(changed) << changed.error().message;
  }

  // Writes the row directly, with the id "immune_" plus the chat id that the tests expect as
  // parent. Its status is in_progress, which the status and clearing tests rely on.
  void insert_immune() {
    cli("INSERT INTO tasks (id, chat_id, title, status, order_index, created_at, updated_at, is_immune) VALUES "
        "('immune_" +
        chat + "', '" + chat + "', 'Long Horizon Task', 'in_progress', 0, 1, 1, 1);");
  }

  std::vector<std::string> titles() {
    auto list = ops::get_tasks(chat);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    for (const auto& task : list.value_or(std::vector<Task>{}))
      out.push_back(task.title);
    return out;
  }

  // Returns the CLI's text, newline included, so compare it with another such text or with "4\n",
  // not with a number.
  std::string count_cli() { return cli("SELECT COUNT(*) FROM tasks WHERE chat_id = '" + chat + "';"); }

  morvane::shell::testing::Harness harness;
  std::string chat;
  int markers = 0;
  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 every time.
  static inline int chats_made = 0;
};

TEST_F(TaskList, CreationSettlesTheParentAndTheOrderIndex) {
  auto& log = morvane::test_support::CapturedLog::of("app_lib::commands::tasks");
  const Task first = made("first");
  const Task second = made("second");
  const Task child = made("child", first.id, "details");
  // An unknown parent id is not an error: the task is stored as a root and one line is logged. It
  // then takes the next place among the roots, 2 after "first" (0) and "second" (1), while "child"
  // starts at 0 under its own parent.
  const Task orphan = made("orphan", std::string("task_0_0"));
  EXPECT_EQ(log.matching("parent_id 'task_0_0' does not exist").size(), 1u);

  EXPECT_EQ(first.parent_id, std::nullopt);
  EXPECT_EQ(first.order_index, 0);
  EXPECT_EQ(second.order_index, 1);
  EXPECT_EQ(child.parent_id, first.id);
  EXPECT_EQ(child.order_index, 0);
  EXPECT_EQ(orphan.parent_id, std::nullopt);
  EXPECT_EQ(orphan.order_index, 2);
  EXPECT_TRUE(std::regex_match(first.id, std::regex("task_[0-9]+_[0-9]+")));
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.created_at, first.updated_at);
  // The answer is what was stored.
  auto pooled = morvane::database::get_connection();
  // Compares the whole Task, so any field that the answer fills differently from the stored row
  // shows up here.
  EXPECT_EQ(ops::query_task(**pooled, child.id).value(), child);

  // With an immune task, a task without parent goes under it; the empty parent id still makes a root.
  insert_immune();
  EXPECT_EQ(made("adopted").parent_id, "immune_" + chat);
  EXPECT_EQ(made("root", std::string()).parent_id, std::nullopt);
  // Still one line: the empty parent id is a request for a root, not a missing parent, and must
  // not be logged.
  EXPECT_EQ(log.matching("does not exist").size(), 1u);

  const std::string before = count_cli();
  auto refused = ops::create_task("no-such-chat", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot create task: chat_id 'no-such-chat' does not exist in the chats table. "
                                     "The chat may not have been created yet.");
  // The refusal must come without a row left behind, neither under the unknown chat nor under the
  // test's own.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM tasks WHERE chat_id = 'no-such-chat';"), "0\n");
  EXPECT_EQ(count_cli(), before);
}

TEST_F(TaskList, ListOrderGroupsChildrenByTheirParentsIdText) {
  // Parents whose ids sort against their positions: the children of "p-a" come first although "p-b" stands first.
  cli("INSERT INTO tasks (id, chat_id, parent_id, title, order_index, created_at, updated_at) VALUES "
      "('p-b', '" +
      chat + "', NULL, 'B', 0, 10, 10), ('p-a', '" + chat +
      "', NULL, 'A', 1, 10, 10), "
      "('b1', '" +
      chat + "', 'p-b', 'b1', 0, 10, 10), ('a2', '" + chat +
      "', 'p-a', 'a2', 1, 11, 11), "
      "('a1-late', '" +
      chat + "', 'p-a', 'a1-late', 0, 30, 30), ('a1-early', '" + chat +
      "', 'p-a', 'a1-early', 0, "
      "20, 20);");
  // Roots come first by order index. Children follow, grouped by the text of the parent id, so
  // "p-a" precedes "p-b". Within a group the order index decides, then the creation time: a1-early
  // (0, 20) and a1-late (0, 30) stand before a2 (1, 11), although a2 is older.
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "A", "a1-early", "a1-late", "a2", "b1"}));
  EXPECT_TRUE(ops::get_tasks("no-such-chat")->empty());

  // Odd rows: NULL immune flag and reason read as false and absent; NULL created_at fails the whole list.
  cli("UPDATE tasks SET is_immune = NULL, skip_reason = NULL, status = 'blocked' WHERE id = 'b1';");
  // b1 is last in the list order shown above, which is why back() reaches the changed row.
  auto list = ops::get_tasks(chat);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->back().is_immune);
  EXPECT_EQ(list->back().status, "blocked");
  EXPECT_NE(
      morvane::json::write_compact(list->back()).find(R"("completedAt":null,"isImmune":false,"skipReason":null})"),
      std::string::npos);
  // One unreadable row fails the whole call; the list is not returned with that row left out.
  cli("UPDATE tasks SET created_at = NULL WHERE id = 'a2';");
  auto broken = ops::get_tasks(chat);
  ASSERT_FALSE(broken);
  // Index 7 is the place of created_at in the columns the query reads, so reordering those columns
  // changes this text.
  EXPECT_NE(broken.error().message.find("Invalid column type Null at index: 7"), std::string::npos)
      << broken.error().message;
}

// One status change and its expected outcome. The completed flag is looked at only for accepted
// changes, because the test returns early after a refusal.
struct StatusCase {
  const char* name;
  const char* status;
  std::optional<std::string> reason;
  const char* failure; // "" when accepted
  bool completed;      // completedAt set
};

class TaskStatus : public TaskList, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(TaskStatus, StoresWhatItIsGivenOrRefuses) {
  const StatusCase& c = GetParam();
  const Task task = made("t");
  // Starting from a skipped task with a reason gives each case something to lose: a refusal must
  // leave both in place, and an accepted change must overwrite the reason, even with nothing.
  // Skipping also sets the completion time, so the in_progress and pending cases show that it is
  // cleared again.
  ASSERT_TRUE(ops::update_task_status(task.id, "skipped", std::string("earlier reason")));
  auto changed = ops::update_task_status(task.id, c.status, c.reason);
  auto pooled = morvane::database::get_connection();
  const Task stored = ops::query_task(**pooled, task.id).value();
  // Tests the first character: an empty text starts with its terminator and so means "accepted".
  if (*c.failure) {
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, c.failure);
    EXPECT_EQ(stored.status, "skipped");
    EXPECT_EQ(stored.skip_reason, "earlier reason");
    return;
  }
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, stored);
  EXPECT_EQ(stored.status, c.status);
  // The reason is stored as given, whatever the status: two blanks with "completed" stay two
  // blanks, and an absent reason removes the earlier one.
  EXPECT_EQ(stored.skip_reason, c.reason);
  EXPECT_EQ(stored.completed_at.has_value(), c.completed);
  if (c.completed) {
    // Both times must come from one clock reading; two readings could differ and fail this now and
    // then.
    EXPECT_EQ(stored.completed_at, stored.updated_at);
  }
}

const char* const kSkipText =
    "skip_reason is MANDATORY when setting status to 'skipped'. You must explain why this task is being skipped.";

// The blank reason contains U+3000, a space outside ASCII, so an ASCII-only trim would wrongly
// accept it. Statuses are not checked against a list: "blocked" and the empty text are stored like
// the rest. The case names become test names, where gtest permits only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TaskStatus,
                         ::testing::Values(StatusCase{"skipped_with_reason", "skipped", "not needed", "", true},
                                           StatusCase{"skipped_blank_reason", "skipped", " \t\u3000", kSkipText, false},
                                           StatusCase{"skipped_no_reason", "skipped", std::nullopt, kSkipText, false},
                                           StatusCase{"completed_keeps_blank_reason", "completed", "  ", "", true},
                                           StatusCase{"in_progress_clears", "in_progress", std::nullopt, "", false},
                                           StatusCase{"pending_clears", "pending", std::nullopt, "", false},
                                           StatusCase{"unknown_status_stored", "blocked", std::nullopt, "", false},
                                           StatusCase{"empty_status_stored", "", std::nullopt, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskList, TheImmuneTaskKeepsItsStatusAndItsPlace) {
  insert_immune();
  const std::string immune = "immune_" + chat;
  // in_progress is the status the row already has, so even a change that changes nothing is
  // refused.
  for (const char* status : {"in_progress", "completed"}) {
    auto refused = ops::update_task_status(immune, status, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This task is immune and cannot have its status changed. Immune tasks persist "
                                       "until the user ends Autopilot mode.");
  }
  auto deleted = ops::delete_task(immune);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message,
            "This task is immune and cannot be deleted. Immune tasks persist until the user ends Autopilot mode.");
  // Only the status and the existence of the immune task are protected; its texts may be edited.
  auto renamed = ops::update_task(immune, std::string("Renamed"), std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "Renamed");
  EXPECT_EQ(renamed->status, "in_progress");

  // The empty id gets no check of its own and ends like an unknown one. Comparing whole Error
  // values covers the kind too, not only the message.
  for (const std::string& missing : {std::string("task_1_1"), std::string()}) {
    const morvane::Error no_rows("Query returned no rows", morvane::ErrorKind::not_found);
    EXPECT_EQ(ops::update_task_status(missing, "completed", std::nullopt).error(), no_rows);
    EXPECT_EQ(ops::update_task(missing, std::string("x"), std::nullopt).error(), no_rows);
    EXPECT_EQ(ops::delete_task(missing).error(), no_rows);
  }
}

TEST_F(TaskList, TextUpdatesChangeOnlyWhatIsGiven) {
  const Task task = made("title", std::nullopt, "description");
  auto unchanged = ops::update_task(task.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(unchanged);
  // With nothing given the whole task stays equal, the update time included.
  EXPECT_EQ(*unchanged, task);
  // An empty text is a value and replaces the title; only an absent one leaves the field alone.
  auto renamed = ops::update_task(task.id, std::string(""), std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "");
  EXPECT_EQ(renamed->description, "description");
  // Not strictly greater, because both calls can fall into the same tick of the clock.
  EXPECT_GE(renamed->updated_at, task.updated_at);
}

TEST_F(TaskList, DeletionsCountOnlyTheRowsTheyNameAndSpareTheImmuneTask) {
  // delete_task: the whole subtree goes, nothing is announced.
  const Task top = made("top");
  const Task mid = made("mid", top.id);
  made("leaf", mid.id);
  const Task other = made("other");
  ASSERT_TRUE(ops::delete_task(top.id));
  EXPECT_EQ(titles(), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(take_events("agent-event").empty());

  // clear_tasks_by_status: a completed parent takes its pending child along, uncounted.
  insert_immune();
  // Given a parent of its own, since by now a task without one would land under the immune task,
  // as "skipped" does below.
  const Task done = made("done", other.id);
  made("pending child", done.id);
  const Task skipped = made("skipped");
  set_status(done.id, "completed");
  set_status(skipped.id, "skipped");
  // Entries are trimmed but neither checked nor made unique: the unknown "done" is echoed twice in
  // the answer and matches nothing. in_progress matches only the immune task, which is spared, so
  // the count is 2: "done" and "skipped".
  auto cleared = ops::clear_tasks_by_status(events(), chat, " completed , skipped ,in_progress,done,done");
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(cleared->dump(), R"({"cleared_count":2,"message":"Cleared 2 tasks with status: completed, skipped, )"
                             R"(in_progress, done, done.","statuses_cleared":["completed","skipped","in_progress",)"
                             R"("done","done"],"success":true})");
  // The pending child is gone too, though the count left it out. "immune_" sorts before "task_",
  // which gives the order of the two rows.
  EXPECT_EQ(cli("SELECT id FROM tasks WHERE chat_id = '" + chat + "' ORDER BY id;"),
            "immune_" + chat + "\n" + other.id + "\n");
  EXPECT_EQ(take_events("agent-event"), std::vector<std::string>{list_update("cleared_by_status")});

  // Texts that hold only commas and white space leave no status after trimming. They are refused
  // before anything is deleted or announced.
  for (const char* nothing : {"", ",,", " , ,\t"})
    EXPECT_EQ(ops::clear_tasks_by_status(events(), chat, nothing).error().message,
              "No valid status provided. Use comma-separated values like 'completed,skipped'.");
  EXPECT_TRUE(take_events("agent-event").empty());

  // clear_tasks: everything but the immune task, which then cleans up with its children promoted.
  for (const char* title : {"a", "b", "c"})
    EXPECT_EQ(made(title).parent_id, "immune_" + chat);
  // Four rows go: "other", left from above, and the three new children of the immune task.
  auto all = ops::clear_tasks(events(), chat);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->dump(),
            R"({"deleted_count":4,"message":"Cleared 4 task(s). Immune tasks preserved.","success":true})");
  EXPECT_EQ(cli("SELECT id FROM tasks WHERE chat_id = '" + chat + "';"), "immune_" + chat + "\n");
  // Clearing an already empty list succeeds with 0 and is announced all the same, hence two
  // "cleared" events below.
  auto again = ops::clear_tasks(events(), chat);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(),
            R"({"deleted_count":0,"message":"Cleared 0 task(s). Immune tasks preserved.","success":true})");
  EXPECT_EQ(take_events("agent-event"), (std::vector<std::string>{list_update("cleared"), list_update("cleared")}));
}

TEST_F(TaskList, ImmuneCleanUpPromotesTheChildrenThenDeletes) {
  insert_immune();
  for (const char* title : {"a", "b", "c"})
    made(title);
  // "d" and "e" are made as roots and then hung under the immune task by SQL, so that children
  // which got there by an update are promoted like the adopted ones.
  const Task d = made("d", std::string());
  made("grandchild", made("e", std::string()).id);
  cli("UPDATE tasks SET parent_id = 'immune_" + chat + "' WHERE title IN ('d', 'e');");
  (void)d;
  // Deleting a task takes its subtree along, so the children must be detached before the immune
  // row goes. Five are promoted: a, b, c, d and e. The grandchild is not a direct child and is not
  // counted.
  auto cleaned = ops::cleanup_immune_task(events(), chat);
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  EXPECT_EQ(cleaned->dump(),
            R"({"cleaned_up":true,"message":"Cleaned up immune task. 5 child tasks promoted to root.",)"
            R"("re_parented_count":5,"success":true})");
  // The second column is 1 for a root and 0 for a task with a parent, so the grandchild's 0 shows
  // that it stayed under "e".
  EXPECT_EQ(
      cli("SELECT title, COALESCE(parent_id, '-') = '-' FROM tasks WHERE chat_id = '" + chat + "' ORDER BY title;"),
      "a|1\nb|1\nc|1\nd|1\ne|1\ngrandchild|0\n");
  EXPECT_EQ(take_events("agent-event"), std::vector<std::string>{list_update("immune_cleaned")});

  // Nothing to clean up is a success, not an error, and sends no event.
  auto none = ops::cleanup_immune_task(events(), chat);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"cleaned_up":false,"message":"No immune task found for this chat.","success":true})");
  EXPECT_TRUE(take_events("agent-event").empty());
}

TEST(TaskIcons, EveryStatusHasItsIconAndAnyOtherTextTheEmptySquare) {
  // The match is exact: "Completed" with a capital is an unknown status and gets the empty square.
  const std::pair<const char*, const char*> cases[] = {{"pending", "⬜"},      {"in_progress", "🔄"}, {"completed", "✅"},
                                                       {"skipped", "⏭️"}, {"Completed", "⬜"},   {"", "⬜"}};
  for (const auto& [status, icon] : cases)
    EXPECT_EQ(ops::status_icon(status), icon) << status;
}

// ---- export ------------------------------------------------------------------------------------------------------

class TaskExport : public TaskList {
protected:
  // Opened in binary so that the comparison with the golden file sees the bytes as they are, line
  // ends included.
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The file with the heading's time replaced by a fixed mark.
  std::string timeless(const std::filesystem::path& file) {
    // The time is the only part of an export that differs from run to run; masking it lets the
    // rest be compared exactly.
    return std::regex_replace(read(file), std::regex("— \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC"), "— <time>");
  }
  std::string golden(const std::string& name) {
    return read(std::filesystem::path(morvane::test_support::kTestFixtures) / "tasks" / name);
  }
  morvane::test_support::TempFolder workspace{"morvane-export"};
};

TEST_F(TaskExport, TwoExportsStackUpBehindTheFilesContent) {
  const Task setup = made("Set up");
  // The bar in this description and in a title below puts the character that separates Markdown
  // table cells into the texts, and the golden file holds how it must come out.
  const Task parser = made("Parser", std::nullopt, "tokens | AST");
  made("Lexer", parser.id);
  made("Odd | one", parser.id);
  set_status(setup.id, "completed");
  set_status(parser.id, "in_progress");
  cli("UPDATE tasks SET status = 'blocked' WHERE title = 'Odd | one';");
  // A task whose parent is in another chat is counted but reached from no root.
  add_chat(chat + "-other");
  cli("INSERT INTO tasks (id, chat_id, title, created_at, updated_at) VALUES ('elsewhere', '" + chat +
      "-other', "
      "'x', 1, 1); INSERT INTO tasks (id, chat_id, parent_id, title, created_at, updated_at) VALUES ('stray', '" +
      chat + "', 'elsewhere', 'Stray', 2, 2);");
  { std::ofstream(workspace.path() / "task.md") << "Notes kept by hand.\n"; }
  const std::string path = workspace.path().string();
  // An absent clear flag only exports, so all five tasks are still there for the second run.
  auto first = ops::export_tasks_to_markdown(harness.handle(), chat, path, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // The count of 5 takes in "Stray", although no root of this chat leads to it. Building the
  // expected value as JSON lets the library escape the path.
  EXPECT_EQ(first->dump(), json({{"cleared_count", 0},
                                 {"exported_count", 5},
                                 {"file_path", (workspace.path() / "task.md").string()},
                                 {"message", "Exported 5 tasks to task.md."},
                                 {"success", true}})
                               .dump());
  EXPECT_EQ(take_events("agent-event"), std::vector<std::string>{list_update("exported")});

  // The tasks are counted before the clearing, so the answer says 5 exported although 1 of them is
  // then removed.
  auto second = ops::export_tasks_to_markdown(harness.handle(), chat, path, true);
  ASSERT_TRUE(second) << second.error().message;
  // The suffix goes into the placeholder, before the template's own full stop.
  EXPECT_EQ((*second)["message"], "Exported 5 tasks to task.md Cleared 1 completed/skipped tasks..");
  EXPECT_EQ((*second)["cleared_count"], 1);
  // The golden file covers the whole result: the notes kept by hand first, then both exports in
  // turn, so an export that overwrote the file would fail here.
  EXPECT_EQ(timeless(workspace.path() / "task.md"), golden("two_exports.md"));
  // "Set up" was the only completed task; the blocked one stays. "Stray" precedes the other
  // children because its parent id "elsewhere" sorts before "task_".
  EXPECT_EQ(titles(), (std::vector<std::string>{"Parser", "Stray", "Lexer", "Odd | one"}));
}

TEST_F(TaskExport, NothingIsWrittenOrDeletedWhenTheFileCannotBeWrittenHere) {
  const Task done = made("done");
  set_status(done.id, "completed");

  // A folder that does not exist.
  const auto missing = workspace.path() / "missing";
  // The clear flag is set and a completed task is waiting, so this shows that a failed write stops
  // the deletion.
  auto failed = ops::export_tasks_to_markdown(harness.handle(), chat, missing.string(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to write task.md: No such file or directory (os error 2)");

  // The folder of a remote workspace names a place on another machine, even when the same path exists here.
  morvane::user_settings::workspace_profiles::WorkspaceProfile profile;
  profile.name = "remote";
  profile.type = "remote";
  // The profile has the very path of the local folder, so an export that looked only at the disk
  // would find it and write there.
  profile.path = workspace.path().string();
  profile.remote_host = "127.0.0.1";
  ASSERT_TRUE(morvane::user_settings::workspace_profiles::insert_profile(
      morvane::user_settings::AppData{harness.handle().data_folder()}, profile));
  auto refused = ops::export_tasks_to_markdown(harness.handle(), chat, workspace.path().string(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to write task.md: the workspace is on a remote host");
  EXPECT_FALSE(std::filesystem::exists(workspace.path() / "task.md"));

  // Neither refusal, both with the clear flag set, may cost a task or send an event.
  EXPECT_EQ(titles(), std::vector<std::string>{"done"});
  EXPECT_TRUE(take_events("agent-event").empty());

  // A chat without tasks touches nothing, also with the clear flag.
  add_chat(chat + "-empty");
  // The folder is missing here too, yet the call succeeds: the check for an empty list comes
  // before any attempt to write.
  auto empty = ops::export_tasks_to_markdown(harness.handle(), chat + "-empty", missing.string(), true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"cleared_count":0,"exported_count":0,"message":"No tasks to export.","success":true})");
}

} // namespace

// ---- tool arms ---------------------------------------------------------------------------------------------------

class TaskTools : public TaskExport {
protected:
  // The base part must run first: it opens the database, starts the harness and creates the chat
  // that run() puts into the context.
  void SetUp() override {
    TaskExport::SetUp();
    morvane::tasks::add_tools(table);
  }
  // Calls a tool through its table row. The chat and the workspace come from the context, not from
  // the arguments, which is why the calls below pass neither. An error of the tool is handed on
  // unchanged, and a result is turned into JSON for the checks.
  morvane::Result<json> run(const char* name, const json& args) {
    morvane::commands::tool_executor::ToolContext context;
    context.app = harness.handle();
    context.chat_id = chat;
    context.workspace_path = workspace.path().string();
    const auto* row = table.find(name);
    EXPECT_TRUE(row && row->run) << name;
    auto ran = row->run(context, args, morvane::never_cancelled());
    if (!ran)
      return tl::unexpected(ran.error());
    return ran->to_json();
  }
  morvane::commands::tool_executor::ToolTable table;
};

TEST_F(TaskTools, ArgumentsOfTheWrongKindCountAsAbsentAndNothingIsRefusedBeforeTheBody) {
  // The number given as title counts as no title and becomes the empty text; the null parent makes
  // a root, there being no immune task.
  auto made = run("create_task", {{"title", 5}, {"description", "d"}, {"parent_id", nullptr}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["title"], "");
  EXPECT_EQ((*made)["description"], "d");
  EXPECT_EQ((*made)["chatId"], chat);
  const std::string id = (*made)["id"];
  // Arguments that are no object at all read as if every one were absent, and a task is still
  // created. It is the second of the two listed below.
  EXPECT_EQ(run("create_task", json::array({"not", "an", "object"}))->at("title"), "");

  const auto status = run("update_task_status", {{"task_id", id}});
  ASSERT_TRUE(status);
  // An absent status reaches the operation as empty text, which is stored like any unknown status.
  EXPECT_EQ((*status)["status"], "");
  // The numeric reason counts as absent, so the refusal comes from the operation's own rule for
  // "skipped".
  EXPECT_EQ(run("update_task_status", {{"task_id", id}, {"status", "skipped"}, {"skip_reason", 1}}).error().message,
            kSkipText);
  EXPECT_EQ(run("update_task", {{"task_id", id}, {"title", "T"}})->at("title"), "T");
  EXPECT_EQ(run("get_tasks", json::object())->size(), 2u);

  // A flag given as text is no flag: the export does not clear.
  ASSERT_TRUE(run("update_task_status", {{"task_id", id}, {"status", "completed"}}));
  const auto exported = run("export_tasks_to_markdown", {{"clear_completed", "true"}});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ((*exported)["cleared_count"], 0);
  EXPECT_TRUE(std::filesystem::exists(workspace.path() / "task.md"));

  EXPECT_EQ(run("clear_tasks_by_status", json::object()).error().message,
            "No valid status provided. Use comma-separated values like 'completed,skipped'.");
  EXPECT_EQ(run("clear_tasks_by_status", {{"status", "completed"}})->at("cleared_count"), 1);
  // The absent id becomes the empty one, which no row has; it must not delete anything by
  // accident.
  EXPECT_EQ(run("delete_task", json::object()).error().message, "Query returned no rows");
  const auto others = run("get_tasks", json::object());
  ASSERT_EQ(others->size(), 1u);
  // The tool answers with a success object, where the delete_task command of the interface answers
  // null.
  EXPECT_EQ(run("delete_task", {{"task_id", (*others)[0]["id"]}})->dump(), R"({"success":true})");
  EXPECT_EQ(run("get_tasks", json::object())->dump(), "[]");
}
