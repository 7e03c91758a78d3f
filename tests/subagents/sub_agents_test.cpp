// Sub-agents on a real database file through the process-wide pool, real git repositories the tests make, and the
// events the headless shell delivers to the main window.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/completion.hpp"
#include "core/event_gate.hpp"
#include "mcp/client_state.hpp"
#include "providers/app_client.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "shell/questions.hpp"
#include "storage/database.hpp"
#include "storage/group_chats.hpp"
#include "storage/message_form.hpp"
#include "storage/storage_test_support.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/tool_rows.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "tools/tool_table.hpp"
#include "json/write.hpp"

namespace {

namespace sa = morvane::commands::sub_agent;
namespace storage_test = morvane::storage_test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using morvane::test_support::run_program;
using morvane::test_support::write_file;

// An operation's record as the interface's commands show it.
template <class T> morvane::Result<json> shown(morvane::Result<T> record) {
  // A failed record leaves here through MORVANE_TRY as the same error, before any JSON is made, so
  // a test can check one Result type for operations that return different records.
  return json(morvane::json::to_json(MORVANE_TRY(std::move(record))));
}

// The static local runs its setup once per process, on the first call, and the folder inside it
// lives until the process ends. XDG_DATA_HOME must be set before initialize_database, or the
// database would open under the user's own data folder. If the setup throws, the next call tries
// it again.
const fs::path& data_home() {
  static const fs::path home = [] {
    static storage_test::TempFolder folder{"morvane-subagents"};
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    auto ready = morvane::database::initialize_database();
    if (!ready)
      throw std::runtime_error(ready.error().message);
    return folder.path();
  }();
  return home;
}

// Reads and changes the same database file from outside the process-wide pool. Expected values
// carry the tool's format: columns parted by `|` and a newline after each row, so three counts of
// five read "5|5|5\n". A caller that wants a bare id has to cut that newline off.
std::string cli(const std::string& sql) {
  return storage_test::run_sqlite_cli(*morvane::database::get_db_path(), sql);
}

// The identity goes in with `-c`, so commits work on a machine that has no git configuration. The
// helper returns void because ASSERT_EQ needs that. A failed command ends this function alone; the
// calling test goes on with the failure recorded.
void git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  auto ran = run_program(args);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
}

// With `--verify -q`, rev-parse answers an unknown name by its exit code and prints no error. It
// resolves any revision, not just branches, so the name passed in must be one that no tag or
// commit could share.
bool branch_exists(const fs::path& repository, const std::string& branch) {
  return run_program({"git", "-C", repository.string(), "rev-parse", "--verify", "-q", branch}).exit_code == 0;
}

// Every test gets its own shell harness, its own `root` folder and its own parent id, but the
// database is one file for the whole process. Rows of earlier tests are still there, so queries
// must name the chats they mean and never count a whole table.
class SubAgents : public ::testing::Test {
protected:
  void SetUp() override {
    (void)data_home();
    // The shell must be started before state can be put under its handle. The two managed objects
    // are what the tests later reach through `app().state`: the questions a deletion asks, and the
    // client whose registries hold the runs that are to be stopped.
    harness.start(morvane::shell::Builder());
    harness.handle().manage<morvane::shell::PendingQuestions>();
    harness.handle().manage<morvane::providers::AppClient>();
    // The counter and the test's name keep the id unique in the shared database, also when one
    // test is repeated in the same process. The first test to run gets "parent-1-" followed by its
    // name.
    parent = "parent-" + std::to_string(++made) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  morvane::shell::AppHandle app() const { return harness.handle(); }
  morvane::user_settings::AppData settings() const { return morvane::user_settings::AppData{app().data_folder()}; }

  // A committed repository with dependency folders, one of them tracked, and a profile naming it.
  std::int32_t repository_profile(const fs::path& folder, std::string type = "local") {
    write_file(folder / "README.md", "readme\n");
    // Written before `git add .`, so node_modules and dist stay out of the commit while build goes
    // in. The spawn test relies on that split: ignored folders are linked into the worktree, a
    // tracked one is checked out as a real folder.
    write_file(folder / ".gitignore", "node_modules/\ndist/\n");
    write_file(folder / "node_modules" / "dep" / "index.js", "module.exports = 1;\n");
    write_file(folder / "dist" / "app.js", "built\n");
    write_file(folder / "build" / "tracked.txt", "tracked\n");
    git(folder, {"init", "-q", "-b", "main"});
    git(folder, {"add", "."});
    // The commit is needed: a repository without one gives no worktree, as a case further down
    // checks.
    git(folder, {"commit", "-q", "-m", "init"});
    return profile_for(folder, std::move(type));
  }

  // Stores a profile for a folder as it stands and does not look for a repository there, which
  // lets the in-place cases name folders git knows nothing of.
  std::int32_t profile_for(const fs::path& folder, std::string type = "local") {
    morvane::user_settings::workspace_profiles::WorkspaceProfile profile;
    profile.name = folder.filename().string();
    profile.type = std::move(type);
    profile.path = folder.string();
    if (profile.type == "remote")
      profile.remote_host = "127.0.0.1";
    auto id = morvane::user_settings::workspace_profiles::insert_profile(settings(), profile);
    // The message after `<<` is evaluated only when the check fails, so `error()` is not touched
    // on a good result. After a failure the id is 0 and the test goes on.
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  // Puts the chat row in directly, without a spawn, so the chat has no parent, no group and no
  // worktree. The profile id is stored as text, the form in which the spawned event reports it
  // too.
  void add_chat(const std::string& id, std::optional<std::int32_t> profile = std::nullopt) {
    auto pooled = morvane::database::get_connection();
    ASSERT_TRUE(pooled);
    storage_test::insert_chat(**pooled, id);
    if (profile) {
      ASSERT_TRUE(
          (*pooled)->execute("UPDATE chats SET workspaceProfileId = ?1 WHERE id = ?2", std::to_string(*profile), id));
    }
  }

  // A spawn as its tool and its command run it: the arguments read into the spawn's record, then the spawn.
  morvane::Result<json> spawn_with(const std::string& parent_id, const json& args) {
    // A record that cannot be read returns here, before the parent is looked at. That is why
    // malformed arguments are refused in the same words whatever the parent id is.
    auto request = MORVANE_TRY(sa::read_spawn_sub_agent_args(args));
    return shown(sa::spawn_sub_agent(app(), parent_id, request));
  }

  // Spawns under the current `parent`, which some tests replace between calls. A refused spawn is
  // recorded as a test failure and gives null JSON, so the caller's lookups in the result have
  // nothing to find.
  json spawn(const std::string& title = "Fix auth", json extra = json::object()) {
    json args = {{"title", title}, {"initial_instruction", "Do the work."}};
    // Keys in `extra` win over the defaults. A caller that passes its own title and instruction
    // replaces both, and one that passes just `mode` keeps "Do the work." as the instruction.
    args.update(extra);
    auto spawned = spawn_with(parent, args);
    EXPECT_TRUE(spawned) << spawned.error().message;
    return spawned.value_or(json());
  }

  // Gives one string for both outcomes, so a table can list "accepted" beside the error texts. An
  // accepted call really makes a child, which then counts towards the parent's limit of five.
  std::string refusal(const json& args, const std::string& parent_id) {
    auto spawned = spawn_with(parent_id, args);
    return spawned ? std::string("accepted") : spawned.error().message;
  }

  // Events of `name` the main window received since the last call, read back. What was delivered after the marker
  // (a question another thread asked meanwhile) is kept for the next call.
  std::vector<json> take_events(const std::string& name) {
    // The marker is an event of the test's own, emitted after the work under test. Once it is
    // delivered, whatever was emitted before it on this thread has arrived too, so an empty answer
    // means that no such event was sent. The counter keeps a marker from being mistaken for an
    // earlier one.
    const std::string marker = "subagents-marker-" + std::to_string(++markers);
    app().emit(marker, nullptr);
    std::vector<json> received;
    const bool seen = morvane::shell::testing::eventually([&] {
      // Deliveries are moved into `unread` first because one batch may reach past the marker. The
      // lambda may run several times before the marker shows up; `received` lives outside it and
      // keeps what earlier rounds found.
      for (auto& delivery : harness.shell->take_deliveries())
        unread.push_back(std::move(delivery));
      while (!unread.empty()) {
        auto delivery = std::move(unread.front());
        unread.pop_front();
        // Whatever is passed on the way to the marker is used up, including main-window events of
        // other names. A test that needs two kinds of event must therefore take the earlier kind
        // first, or cause the second after the first has been taken.
        if (delivery.window != "main")
          continue;
        if (delivery.event == marker)
          return true;
        if (delivery.event == name)
          received.push_back(json::parse(delivery.payload));
      }
      // The marker has not come yet, so `eventually` has to try again with the next batch.
      return false;
    });
    EXPECT_TRUE(seen);
    return received;
  }

  // Answers the pending confirmation as the interface's command does.
  void answer(const std::string& request_id, bool confirmed, std::optional<std::string> comment) {
    // Plays the user's side of a question. The deletion that asked is blocked on another thread
    // until this answer reaches it through the shared PendingQuestions.
    auto& state = app().state<morvane::shell::PendingQuestions>();
    ASSERT_TRUE(morvane::shell::answer_question(state, request_id, confirmed, std::move(comment)));
    // A second answer to the same question reaches nothing.
    auto again = morvane::shell::answer_question(state, request_id, true, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Confirmation request '" + request_id + "' not found or already resolved");
  }

  // Starts a deletion, waits for its question and answers it; the deletion's outcome.
  morvane::Result<json> delete_answered(const std::string& child, bool confirmed, std::optional<std::string> comment) {
    // The deletion blocks until its question is answered, so it needs a thread of its own; on the
    // test's thread nobody would be left to answer. The captured references stay valid because
    // `get()` below waits for the thread before this function returns.
    auto deletion = std::async(std::launch::async, [&] { return sa::sub_agent_delete(app(), child); });
    std::vector<json> asked;
    EXPECT_TRUE(morvane::shell::testing::eventually([&] {
      // take_events consumes what it returns, so the question is kept in `asked`. It would be gone
      // at the next poll.
      for (auto& event : take_events("sub-agent-delete-confirmation"))
        asked.push_back(event);
      return !asked.empty();
    }));
    if (!asked.empty())
      answer(asked[0]["requestId"], confirmed, std::move(comment));
    return shown(deletion.get());
  }

  morvane::shell::testing::Harness harness;
  // Deliveries fetched from the shell but not yet looked at, in order of arrival. They outlive a
  // single take_events call, so an event that came after the marker is not lost.
  std::deque<morvane::shell::headless::RecordedDelivery> unread;
  // The chat that `spawn` works under. Tests that go through several cases give it a new id per
  // case, to start with a chat that has no children.
  std::string parent;
  storage_test::TempFolder root{"morvane-subagent-work"};
  // Static, because gtest builds a new fixture object for each test and a plain member would start
  // again at 0, giving ids already used in the shared database.
  static inline int made = 0;
  int markers = 0;
};

TEST_F(SubAgents, SpawnInARepositoryMakesTheWorktreeLinksRowsAndEvent) {
  const auto repository = root.path() / "repo";
  const auto profile = repository_profile(repository);
  add_chat(parent, profile);
  // The model's name sits in the JSON of the parent's newest model message. The spawn has to find
  // it there for the event's `parentModel`, since the chat row made by add_chat is given no model
  // here.
  cli("INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('pm-" + parent + "', '" + parent +
      "', 'model', 5, '{\"model\":\"gemini-x\"}');");

  // The title has blanks around it on purpose: it must come back unchanged in the message, the
  // group's join line and the deletion's text. Blanks matter only to the check for an empty title.
  const json result = spawn("  Fix auth  ", {{"mode", "autopilot"}, {"parent_task_id", "t1"}});
  const std::string child = result["child_chat_id"];
  const std::string group = result["group_chat_id"];
  EXPECT_EQ(result["message"], "Sub-agent '  Fix auth  ' spawned. It will start working on the task autonomously. "
                               "Use sub_agent_post_message to communicate with it and other sub-agents in group "
                               "chat " +
                                   group + ".");

  const fs::path worktree = *app().data_folder() / "worktrees" / child;
  EXPECT_TRUE(fs::exists(worktree / "README.md"));
  EXPECT_TRUE(branch_exists(repository, "sub-agent-" + child));
  EXPECT_TRUE(fs::is_symlink(worktree / "node_modules"));
  EXPECT_TRUE(fs::is_symlink(worktree / "dist"));
  EXPECT_FALSE(fs::is_symlink(worktree / "build")) << "a tracked folder stays the checkout's own";
  // The repository has no `target` folder, so there must be no link either, not even a dangling
  // one.
  EXPECT_FALSE(fs::exists(worktree / "target"));
  // The links are files to git, which the folder patterns above do not cover: `git add -A` must not take them.
  EXPECT_EQ(run_program({"git", "-C", worktree.string(), "status", "--porcelain"}).out, "");

  auto events = take_events("sub-agent-spawned");
  ASSERT_EQ(events.size(), 1u);
  const json& event = events[0];
  EXPECT_EQ(event["worktreePath"], worktree.string());
  EXPECT_EQ(event["parentModel"], "gemini-x");
  EXPECT_EQ(event["mode"], "autopilot");
  EXPECT_EQ(event["workspaceProfileId"], std::to_string(profile));
  const std::string text = event["initialInstruction"];
  // The instruction the child receives is wrapped: first the notice with its branch and group,
  // then the caller's own text at the very end. The two ends are checked exactly, the middle only
  // for the parts that depend on this spawn.
  EXPECT_TRUE(text.starts_with("[NOTIFICATION YOU ARE SUB AGENT]\nYou are a sub-agent working in an isolated git "
                               "worktree on branch \"sub-agent-" +
                               child + "\"."));
  EXPECT_NE(text.find("Group chat ID: " + group + "\n"), std::string::npos);
  EXPECT_NE(text.find("`git add src/`, `git add src-shell/src/`"), std::string::npos);
  EXPECT_TRUE(text.ends_with("committing.\n\nDo the work."));

  // One time value in every row; the first message is the root and the leaf.
  const std::string rows =
      cli("SELECT c.agentMode, c.taskNagEnabled, c.currentLeafId = m.id, c.updatedAt = m.timestamp, "
          "m.parentId IS NULL, json_extract(m.data, '$.text') = json_extract(m.data, "
          "'$.parts[0].text') FROM chats c JOIN messages m ON m.chat_id = c.id WHERE c.id = '" +
          child + "';");
  // A single line proves that the chat has exactly one message, since the join gives a row per
  // message. After the mode, each 1 is a true column: the nag flag is set, the message is the
  // current leaf, both times are equal, the message has no parent, and its text equals its first
  // part.
  EXPECT_EQ(rows, "autopilot|1|1|1|1|1\n");
  // The comparison in ORDER BY yields 1 for the parent and 0 for the child, so descending order
  // puts the parent first whatever the ids are.
  EXPECT_EQ(cli("SELECT chat_id FROM group_chat_members WHERE group_id = '" + group + "' ORDER BY chat_id = '" +
                parent + "' DESC;"),
            parent + "\n" + child + "\n");
  // The join line is stored under the parent's chat id but with the name System and the system
  // flag. It therefore counts as the parent's own post when unread messages are worked out.
  EXPECT_EQ(cli("SELECT sender_chat_id = '" + parent +
                "', sender_name, message, is_system FROM group_chat_messages "
                "WHERE group_id = '" +
                group + "';"),
            "1|System|Sub-agent '  Fix auth  ' joined the group chat.|1\n");

  // A second spawn joins the same group.
  const json second = spawn("Second");
  EXPECT_EQ(second["group_chat_id"], group);
  // Three members: the parent, entered once, and the two children.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM group_chat_members WHERE group_id = '" + group + "';"), "3\n");

  // The listing: newest first, with the worktree's git counts.
  write_file(worktree / "README.md", "changed\n");
  write_file(worktree / "new.txt", "new\n");
  git(worktree, {"add", "new.txt"});
  git(worktree, {"commit", "-q", "-m", "second"});
  // The worktree now holds one changed tracked file and one untracked file, which makes the two
  // uncommitted files expected below. new.txt is committed and counts as the single commit.
  // README.md was changed before that commit but not staged, so it stays uncommitted.
  write_file(worktree / "untracked.txt", "x\n");
  // Both children were made moments apart and the second would normally be listed first. Pushing
  // this one's time well ahead makes the newest-first order certain.
  cli("UPDATE chats SET updatedAt = updatedAt + 100000 WHERE id = '" + child + "';");
  // The status column and the status inside `data` disagree on purpose, so the listing shows which
  // of them it reads. With the instruction from the spawn, this is the child's second message.
  cli("INSERT INTO messages (id, chat_id, role, timestamp, status, data) VALUES ('cm-" + child + "', '" + child +
      "', 'model', 9, 'complete', '{\"status\":\"processing\"}');");
  auto listed = shown(sa::get_sub_agents(app(), parent));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  const json& first = (*listed)[0];
  EXPECT_EQ(first["id"], child);
  EXPECT_EQ(first["uncommittedFiles"], 2);
  EXPECT_EQ(first["commitCount"], 1) << "the child's own commit, not the parent's history";
  EXPECT_EQ(first["lastStatus"], "processing") << "the run writes the status into the data only";
  EXPECT_EQ(first["isRunning"], true);
  EXPECT_EQ(first["messageCount"], 2);
  EXPECT_EQ(first["branchName"], "sub-agent-" + child);
  EXPECT_EQ(first["parentChatId"], parent);
  // The second child holds nothing but its instruction, and without a model message there is no
  // status that could make it running.
  EXPECT_EQ((*listed)[1]["isRunning"], false);

  // Deletion, confirmed: the worktree and branch go, the workspace's own node_modules stays, the child's posts stay.
  ASSERT_TRUE(sa::post_group_message(app(), group, child, "done: abc123"));
  auto deleted = delete_answered(child, true, "thanks");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ((*deleted)["message"], "Sub-agent '  Fix auth  ' deleted successfully. User comment: thanks");
  EXPECT_EQ((*deleted)["comment"], "thanks");
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(branch_exists(repository, "sub-agent-" + child));
  // The worktree's node_modules was a link to this folder. Removing the worktree has to remove the
  // link itself; following it would empty the user's own dependencies.
  EXPECT_TRUE(fs::exists(repository / "node_modules" / "dep" / "index.js"));
  // The first column adds up three counts that must all be 0: the chat, its messages and its
  // memberships. The second is the child's one post, "done: abc123", which stays in the group
  // after its sender is gone.
  EXPECT_EQ(cli("SELECT (SELECT COUNT(*) FROM chats WHERE id = '" + child +
                "') + (SELECT COUNT(*) FROM messages "
                "WHERE chat_id = '" +
                child + "') + (SELECT COUNT(*) FROM group_chat_members WHERE chat_id = '" + child +
                "'), (SELECT COUNT(*) FROM group_chat_messages WHERE sender_chat_id = '" + child + "');"),
            "0|1\n");
  auto gone = take_events("sub-agent-deleted");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (json{{"childChatId", child}, {"parentChatId", parent}}));
}

// Another git holding a lock of the repository only delays the worktree: the child never falls back to editing the
// parent's folder because of it.
TEST_F(SubAgents, AWorktreeWaitsOutAnotherGitsLock) {
  const auto repository = root.path() / "repo";
  const auto profile = repository_profile(repository);
  // A chat of its own, as a spawn makes one: every worktree in the data folder belongs to a chat.
  const std::string child = parent + "-child";
  // The worktree is asked for directly and not through a spawn, because a spawn picks the child's
  // id itself and the lock below has to carry the branch's name before the work starts.
  add_chat(child);
  // Git creates exactly this file while it updates the branch, and gives up if the file is already
  // there. An empty file with the right name is therefore enough to play the other git.
  const fs::path lock = repository / ".git" / "refs" / "heads" / ("sub-agent-" + child + ".lock");
  write_file(lock, "");
  auto& log = morvane::test_support::CapturedLog::of("app_lib::commands::sub_agent");
  auto made =
      std::async(std::launch::async, [&] { return sa::create_git_worktree(app(), child, std::to_string(profile)); });
  // The lock may go only after the log shows that git has run into it. Removed earlier, it could
  // be gone before the first try, and the test would pass without a single retry.
  ASSERT_TRUE(morvane::shell::testing::eventually([&] { return log.contains("met another git's lock"); }));
  fs::remove(lock);
  auto worktree = made.get();
  ASSERT_TRUE(worktree) << worktree.error().message;
  // The Result holds an optional. The check above rules out an error, this one rules out success
  // without a worktree.
  ASSERT_TRUE(*worktree);
  EXPECT_EQ((*worktree)->folder, *app().data_folder() / "worktrees" / child);
  EXPECT_TRUE(fs::exists((*worktree)->folder / "README.md"));
  EXPECT_TRUE(branch_exists(repository, "sub-agent-" + child));
}

// Where no worktree can be made the child works in the parent's folder, and the spawn goes on.
TEST_F(SubAgents, WithoutAUsableRepositoryTheChildWorksInPlace) {
  struct Case {
    const char* name;
    // Prepares the folder for its case and returns the profile id as the chat stores it, or
    // nothing for a chat without a profile.
    std::function<std::optional<std::string>(const fs::path&)> profile;
    bool worktree;
  };
  const std::vector<Case> cases = {
      {"no profile", [](const fs::path&) { return std::nullopt; }, false},
      {"no repository",
       [&](const fs::path& folder) {
         fs::create_directories(folder);
         return std::to_string(profile_for(folder));
       },
       false},
      {"repository without a commit",
       [&](const fs::path& folder) {
         // A repository that was just initialised has a HEAD that points to no commit, so there is
         // nothing a new worktree's branch could start from.
         fs::create_directories(folder);
         git(folder, {"init", "-q"});
         return std::to_string(profile_for(folder));
       },
       false},
      {"remote profile", [&](const fs::path& folder) { return std::to_string(repository_profile(folder, "remote")); },
       false},
      {"profile id beyond 32 bits", [](const fs::path&) { return std::string("99999999999"); }, false},
      {"a .git file of a linked worktree",
       [&](const fs::path& folder) {
         // The sixth case, so the folder is `w6`. The real repository is made beside it as
         // `w6-main` and `w6` is added as its linked worktree. There `.git` is a file and not a
         // folder, and a check that looked for a folder would wrongly leave the child in place.
         repository_profile(folder.string() + "-main");
         git(folder.string() + "-main", {"worktree", "add", "-q", folder.string()});
         return std::to_string(profile_for(folder));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parent per case keeps each child alone under its chat. `made` is added because `n`
    // starts again at 1 when the test is repeated.
    parent = "inplace-" + std::to_string(++n) + "-" + std::to_string(made);
    const auto profile = c.profile(root.path() / ("w" + std::to_string(n)));
    add_chat(parent);
    // Written with SQL and not through add_chat, which takes a 32-bit number and could not store
    // "99999999999".
    if (profile)
      cli("UPDATE chats SET workspaceProfileId = '" + *profile + "' WHERE id = '" + parent + "';");
    const json result = spawn();
    auto events = take_events("sub-agent-spawned");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["worktreePath"].is_string(), c.worktree);
    const std::string text = events[0]["initialInstruction"];
    // The two sides must agree in both directions: the sentence about missing isolation appears
    // exactly when there is no worktree. A child told the wrong thing would commit with the wrong
    // care.
    EXPECT_EQ(text.find("directly in the parent's workspace (no git isolation)") != std::string::npos, !c.worktree);
    if (!c.worktree) {
      EXPECT_NE(text.find("(branch: sub-agent-" + result["child_chat_id"].get<std::string>() +
                          " exists but you are NOT in a worktree)"),
                std::string::npos);
    }
  }
}

TEST_F(SubAgents, SpawnRefusalsCountCharactersAndKeepTheOrderOfTheChecks) {
  add_chat(parent);
  const std::string three = "\xE2\x82\xAC"; // three bytes, one character
  auto repeat = [](const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
      text += piece;
    return text;
  };
  struct Case {
    json args;
    std::string expected;
  };
  // The limits are tried from both sides with a three-byte character. 200 of them are 600 bytes
  // and pass, as do 10,000 with 30,000 bytes, while 201 fail just like 201 plain letters. A limit
  // counted in bytes would refuse the accepted row.
  const std::vector<Case> cases = {
      {json::array(), "Invalid spawn_sub_agent args"},
      {{{"title", "t"}}, "Invalid spawn_sub_agent args"},
      {{{"title", "   "}, {"initial_instruction", "x"}}, "title must not be empty"},
      {{{"title", "t"}, {"initial_instruction", " \n"}}, "initial_instruction must not be empty"},
      {{{"title", repeat(three, 201)}, {"initial_instruction", "x"}}, "title must not exceed 200 characters"},
      {{{"title", repeat("a", 201)}, {"initial_instruction", "x"}}, "title must not exceed 200 characters"},
      {{{"title", "t"}, {"initial_instruction", repeat(three, 10'001)}},
       "initial_instruction must not exceed 10,000 characters"},
      {{{"title", repeat(three, 200)}, {"initial_instruction", repeat(three, 10'000)}}, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    // Only the start is compared, so an error may carry further detail after the expected words.
    // The second call of `refusal` runs only when the check fails; otherwise the accepted row
    // would make two children.
    EXPECT_TRUE(refusal(c.args, parent).starts_with(c.expected)) << refusal(c.args, parent);
  }
  const json ok = {{"title", "t"}, {"initial_instruction", "x"}};
  // A blank id is refused as empty before anyone looks for the chat; an id with text in it gets as
  // far as the lookup.
  EXPECT_EQ(refusal(ok, "  "), "parent_chat_id must not be empty");
  EXPECT_EQ(refusal(ok, "nobody"), "Parent chat 'nobody' not found.");

  // Modes: the three exact words are kept, anything else, or none, is "single".
  int n = 0;
  // The null entry stands for a call without the `mode` key, which the loop then leaves out of the
  // arguments.
  for (auto [given, kept] : std::vector<std::pair<json, std::string>>{{"plan", "plan"},
                                                                      {"autopilot", "autopilot"},
                                                                      {"Autopilot", "single"},
                                                                      {"", "single"},
                                                                      {nullptr, "single"}}) {
    // The accepted row above already gave the first parent a child. Five more under the same chat
    // would make six and meet the limit of five, so every mode gets its own parent.
    parent = "mode-" + std::to_string(++n) + "-" + std::to_string(made);
    add_chat(parent);
    json args = ok;
    if (!given.is_null())
      args["mode"] = given;
    const json spawned = spawn("t", args);
    EXPECT_EQ(cli("SELECT agentMode FROM chats WHERE id = '" + spawned["child_chat_id"].get<std::string>() + "';"),
              kept + "\n");
  }

  // A child cannot spawn; it is refused before its own children are counted.
  const std::string child = spawn()["child_chat_id"];
  EXPECT_EQ(refusal(ok, child), "Cannot spawn sub-agent from a sub-agent chat. Nesting is limited to 1 level.");
}

// Twenty spawns at once for one parent leave exactly five whole children; the others leave no row and no worktree.
TEST_F(SubAgents, ParallelSpawnsKeepTheLimit) {
  // A real repository is used so that refused spawns could leave a worktree or a branch behind,
  // which the checks at the end look for.
  const auto repository = root.path() / "repo";
  add_chat(parent, repository_profile(repository));
  std::vector<std::future<morvane::Result<json>>> spawns;
  // The index is captured by value, since the loop moves on while the threads run. Each call goes
  // through the same reading and spawning as a tool call would.
  for (int i = 0; i < 20; ++i)
    spawns.push_back(std::async(std::launch::async, [&, i] {
      return spawn_with(parent, {{"title", "w" + std::to_string(i)}, {"initial_instruction", "x"}});
    }));
  int accepted = 0;
  for (auto& spawned : spawns) {
    auto outcome = spawned.get();
    if (outcome) {
      ++accepted;
    } else {
      // The limit is the one accepted reason for a refusal. A locked database or a failed git
      // command under load would show up here as a different text.
      EXPECT_EQ(outcome.error().message, "Cannot spawn more than 5 sub-agents per parent chat. Delete unused "
                                         "sub-agents before spawning new ones.");
    }
  }
  EXPECT_EQ(accepted, 5);
  // The three columns are the children, those of their messages that are the current leaf, and
  // their group memberships. "5|5|5" means that no child was stored without its first message or
  // its place in the group.
  EXPECT_EQ(cli("SELECT COUNT(*), SUM((SELECT COUNT(*) FROM messages m WHERE m.chat_id = c.id AND m.id = "
                "c.currentLeafId)), SUM((SELECT COUNT(*) FROM group_chat_members g WHERE g.chat_id = c.id)) FROM "
                "chats c WHERE parentChatId = '" +
                parent + "';"),
            "5|5|5\n");
  // The join lines are stored under the parent's id, so a refused spawn that had already announced
  // itself would raise this number.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM group_chat_messages WHERE sender_chat_id = '" + parent + "';"), "5\n");
  // Every worktree and branch left belongs to a child of this parent.
  const std::string children = cli("SELECT id FROM chats WHERE parentChatId = '" + parent + "';");
  // The folder may also hold worktrees of other tests, so each name is looked up among all chats
  // and not just among this parent's children.
  for (const auto& entry : fs::directory_iterator(*app().data_folder() / "worktrees")) {
    const std::string name = entry.path().filename().string();
    if (cli("SELECT COUNT(*) FROM chats WHERE id = '" + name + "';") == "0\n")
      ADD_FAILURE() << "a worktree without its chat: " << name;
  }
  const std::string branches =
      run_program({"git", "-C", repository.string(), "branch", "--format=%(refname:short)", "--list", "sub-agent-*"})
          .out;
  // Cutting off the ten characters of "sub-agent-" leaves the child's id, which must be among the
  // ids listed for this parent.
  for (const auto& branch : storage_test::lines_of(branches))
    EXPECT_NE(children.find(branch.substr(std::string("sub-agent-").size())), std::string::npos) << branch;

  // A finished child still counts; after one is deleted the next spawn is accepted.
  EXPECT_FALSE(spawn_with(parent, {{"title", "six"}, {"initial_instruction", "x"}}));
  const std::string any = cli("SELECT id FROM chats WHERE parentChatId = '" + parent + "' LIMIT 1;");
  // The query's output ends with a newline, which has to go before the text is an id.
  ASSERT_TRUE(delete_answered(any.substr(0, any.size() - 1), true, std::nullopt));
  EXPECT_TRUE(spawn_with(parent, {{"title", "six"}, {"initial_instruction", "x"}}));
}

TEST(SummarizeToolArgs, NamesWhatTheCallWorkedOn) {
  const std::string long_path(300, 'p');
  // 199 letters and a two-byte character make 201 bytes. A cut at 200 would split the character
  // and leave broken UTF-8, so the summary has to stop at 199 and then add the dots.
  const std::string cut_inside = std::string(199, 'a') + "\xC3\xA9";
  struct Case {
    const char* tool;
    json args;
    std::string summary;
  };
  // The rows cover the choice of the key, the fallback and odd input. A command is summed up by
  // its `command` and never by its path. For `web`, the keys themselves are listed in alphabetical
  // order. Arguments that arrive as a string are read as JSON first, and text that is broken or no
  // object gives an empty summary instead of an error.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "src/main.rs"}, {"start_line", 3}}, "src/main.rs"},
      {"move_file", {{"source_path", "a.txt"}, {"dest_path", "b.txt"}}, "a.txt -> b.txt"},
      {"move_file", {{"source_path", "a.txt"}, {"dest_path", ""}}, "a.txt"},
      {"execute_command", {{"path", "x"}, {"command", "ls -la"}}, "ls -la"},
      {"execute_command", {{"path", "x"}}, ""},
      {"web", {{"zeta", 1}, {"alpha", 2}}, "args: alpha, zeta"},
      {"web", json::object(), "args: "},
      {"read_file", {{"path", long_path}}, std::string(200, 'p') + "..."},
      {"read_file", {{"path", cut_inside}}, std::string(199, 'a') + "..."},
      {"fetch", {{"url", 42}}, "42"},
      {"fetch", {{"query", 2.5}}, "2.5"},
      {"fetch", {{"query", {1, true}}}, "[1,true]"},
      {"read_file", "not an object", ""},
      {"read_file", R"({"path":"src/main.rs"})", "src/main.rs"},
      {"execute_command", R"({"command":"make test"})", "make test"},
      {"read_file", R"({"path":)", ""},
      {"read_file", R"(["path"])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sa::summarize_tool_args(c.tool, c.args), c.summary) << c.args.dump();
}

// Posting counts characters, keeps the text as sent, names the sender by its title and tells the interface.
TEST_F(SubAgents, GroupPostsListingAndTheChatsGroup) {
  add_chat(parent);
  // Before the first spawn the lookup succeeds with an empty result, so a chat without a group is
  // not an error.
  EXPECT_FALSE(sa::get_group_chat_for_chat(app(), parent).value());
  const json spawned = spawn("Worker");
  const std::string child = spawned["child_chat_id"], group = spawned["group_chat_id"];
  (void)take_events("group-chat-message");

  const std::string three = "\xE2\x82\xAC";
  // 5,000 characters and 15,000 bytes. The text passes as it is and is refused with one more
  // letter, so characters are counted here too.
  std::string five_thousand;
  for (int i = 0; i < 5000; ++i)
    five_thousand += three;
  struct Case {
    std::string group, sender, message, expected;
  };
  // The sender and the group are treated differently. An unknown group is stopped by the
  // database's foreign key, while an unknown sender is stored; its event then has no name to show,
  // hence the null `senderName` below.
  const std::vector<Case> cases = {
      {" ", child, "x", "group_id must not be empty"},
      {group, "\t", "x", "sender_chat_id must not be empty"},
      {group, child, "   ", "message must not be empty"},
      {group, child, five_thousand + "a", "message must not exceed 5,000 characters"},
      {"no-such-group", child, "x", "Failed to post group message: FOREIGN KEY constraint failed"},
      {group, child, five_thousand, "posted"},
      {group, "nobody", "  spaced  ", "posted"},
  };
  for (const auto& c : cases) {
    auto posted = sa::post_group_message(app(), c.group, c.sender, c.message);
    EXPECT_EQ(posted ? std::string("posted") : posted.error().message, c.expected);
  }
  auto events = take_events("group-chat-message");
  ASSERT_EQ(events.size(), 2u) << "only the stored posts are announced";
  EXPECT_EQ(events[0]["senderName"], "Worker");
  EXPECT_EQ(events[1]["senderName"], nullptr);
  EXPECT_EQ(events[1]["message"], "  spaced  ");

  auto listed = sa::get_group_chat_messages(app(), group);
  ASSERT_TRUE(listed);
  // The join line from the spawn comes first, followed by the two accepted posts in the order they
  // were sent.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE((*listed)[0].is_system);
  EXPECT_EQ((*listed)[2].id, events[1]["id"]);
  EXPECT_EQ((*listed)[2].timestamp, events[1]["timestamp"]);
  // An unknown group id gives an empty list, not an error.
  EXPECT_TRUE(sa::get_group_chat_messages(app(), "nothing")->empty());

  for (const auto& member : {parent, child}) {
    auto found = sa::get_group_chat_for_chat(app(), member);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, group);
    EXPECT_EQ((*found)->name, "Sub-Agents");
    EXPECT_EQ((*found)->parent_chat_id, parent);
  }
}

// What the loop delivers: other members' posts since the chat's mark. A post stored between the unread query and
// the mark is delivered the next time.
TEST_F(SubAgents, UnreadDeliveryAndReadMarks) {
  add_chat(parent);
  const json spawned = spawn("Worker");
  const std::string child = spawned["child_chat_id"], group = spawned["group_chat_id"];
  auto connection = morvane::database::get_connection();
  ASSERT_TRUE(connection);
  // Returns the texts for comparing and the messages themselves for marking, because the read mark
  // is set from the messages that were delivered.
  auto unread = [&](const std::string& chat) {
    auto found = sa::get_unread_group_messages_internal(**connection, chat);
    EXPECT_TRUE(found);
    std::vector<std::string> texts;
    for (const auto& message : found.value_or(std::vector<sa::GroupChatMessage>{}))
      texts.push_back(message.message);
    return std::make_pair(texts, found.value_or(std::vector<sa::GroupChatMessage>{}));
  };
  // The spawn's system line is the parent's own post: unread for the child only.
  EXPECT_TRUE(unread(parent).first.empty());
  EXPECT_EQ(unread(child).first, std::vector<std::string>{"Sub-agent 'Worker' joined the group chat."});

  ASSERT_TRUE(sa::post_group_message(app(), group, child, "first"));
  auto [texts, delivered] = unread(parent);
  EXPECT_EQ(texts, std::vector<std::string>{"first"});
  // Posted after the query, stamped in the future of the first: the mark must not swallow it.
  cli("INSERT INTO group_chat_messages (id, group_id, sender_chat_id, message, timestamp) VALUES ('late', '" + group +
      "', '" + child + "', 'late', " + std::to_string(delivered[0].timestamp + 1) + ");");
  // The mark must come from the delivered messages and not from the clock. "first" is stamped T
  // and "late" T + 1, so a mark at T leaves "late" unread, while one set to the current time could
  // pass over it and the parent would never see it.
  ASSERT_TRUE(sa::mark_group_messages_read_internal(**connection, parent, delivered));
  EXPECT_EQ(unread(parent).first, std::vector<std::string>{"late"});
  ASSERT_TRUE(sa::mark_group_messages_read_internal(**connection, parent, unread(parent).second));
  EXPECT_TRUE(unread(parent).first.empty());
  // A mark never moves back.
  ASSERT_TRUE(sa::mark_group_messages_read_internal(**connection, parent, delivered));
  // `delivered` still holds "first" with its time T, but the mark already stands at T + 1. Had it
  // gone back to T, "late" would turn up here a second time.
  EXPECT_TRUE(unread(parent).first.empty());
}

TEST(GroupUpdatesText, OneLinePerMessageWithTheSystemTag) {
  // The three rows give a system line, a named member and a member without a name, for whom the
  // chat id is shown instead.
  std::vector<sa::GroupChatMessage> messages = {
      {"1", "g", "c1", std::string("coordinator"), "Sub-agent 'w' joined the group chat.", 1, true},
      {"2", "g", "chat_2", std::string("worker-1"), "done", 2, false},
      {"3", "g", "chat_3", std::nullopt, "no name", 3, false}};
  // The tag has a fixed place between the name and "said". Without it both blanks around that
  // place remain, hence the double space in the last two lines. Lines are joined by newlines, with
  // none after the last.
  EXPECT_EQ(morvane::commands::agent::orchestrator::group_updates_text(messages),
            "[Group Chat Updates]\ncoordinator [System] said: \"Sub-agent 'w' joined the group chat.\"\n"
            "worker-1  said: \"done\"\nchat_3  said: \"no name\"");
}

// Status and results: the run's status lives in the data, the storage form puts text and parts in columns and
// sub-tables.
TEST_F(SubAgents, ResultStatusAndWait) {
  add_chat(parent);
  const std::string child = spawn()["child_chat_id"];
  // The three refusals differ by reason: a chat that exists but is no sub-agent, an id that is
  // blank, and an id no chat has.
  EXPECT_EQ(sa::sub_agent_result(app(), parent).error().message, "Chat is not a sub-agent (no parentChatId).");
  EXPECT_EQ(sa::sub_agent_result(app(), " ").error().message, "child_chat_id must not be empty");
  EXPECT_EQ(sa::sub_agent_result(app(), "x").error().message, "Chat 'x' not found.");
  // The child has just its instruction. Having no answer yet is a normal outcome with `success`
  // false, so the Result itself is good and a parent can simply ask again.
  EXPECT_EQ(*shown(sa::sub_agent_result(app(), child)),
            (json{{"success", false}, {"message", "No AI message found in sub-agent chat."}}));
  EXPECT_EQ(*shown(sa::check_sub_agent_status(app(), parent)), (json{{"isSubAgent", false}}));
  const json check = *shown(sa::check_sub_agent_status(app(), child));
  EXPECT_EQ(check["branchName"], "sub-agent-" + child);
  // This parent has no profile, so no worktree was made for the child. The path is reported all
  // the same, built from the data folder and the child's id.
  EXPECT_EQ(check["worktreePath"], (*app().data_folder() / "worktrees" / child).string());

  // Text in its column, parts in their sub-table, status in the data.
  cli("INSERT INTO messages (id, chat_id, role, timestamp, status, text, data) VALUES ('r1', '" + child +
      "', 'model', 100, 'complete', 'the answer', '{\"status\":\"processing\"}');");
  {
    // The block returns the connection to the pool before the operations below ask for one of
    // their own.
    auto connection = morvane::database::get_connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(morvane::commands::database::write_sub_tables(
        **connection, "r1",
        {{"parts",
          {{{"text", "hi"}},
           {{"functionCall", {{"name", "read_file"}, {"args", {{"path", "a.rs"}}}}}},
           {{"functionCall", {{"args", {{"url", "http://x"}}}}}}}}}));
  }
  const json result = *shown(sa::sub_agent_result(app(), child));
  EXPECT_EQ(result["text"], "the answer");
  EXPECT_EQ(result["status"], "processing");
  // Three parts were stored, and the plain text part is not counted. The call without a name is
  // reported as "unknown", yet its summary is still found from its `url`.
  EXPECT_EQ(result["tool_call_count"], 2);
  EXPECT_EQ(result["tool_calls"],
            (json{{{"name", "read_file"}, {"summary", "a.rs"}}, {{"name", "unknown"}, {"summary", "http://x"}}}));

  // The wait on a clock the test moves: polls while "processing", times out at the limit.
  auto clock_now = std::make_shared<std::chrono::steady_clock::time_point>();
  int pauses = 0;
  // The first function tells the time, the second takes the place of sleeping: it counts the pause
  // and moves the time on by the period asked for. The wait runs its real loop without taking real
  // seconds.
  sa::WaitClock clock{[clock_now] { return *clock_now; },
                      [&](std::chrono::milliseconds period, const morvane::CancellationToken&) {
                        ++pauses;
                        *clock_now += period;
                      }};
  const morvane::CancellationToken token;
  auto waited = shown(sa::sub_agent_wait(app(), child, std::chrono::seconds(5), token, clock));
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ((*waited)["status"], "timed_out");
  EXPECT_EQ((*waited)["success"], true);
  // With a limit of 5 seconds the checks at 0, 2 and 4 are each followed by a pause; the one at 6
  // finds the limit passed and ends the wait.
  EXPECT_EQ(pauses, 3) << "checks at 0, 2, 4 and 6 seconds";
  pauses = 0;
  // A limit of zero still looks at the status once, then gives up without pausing.
  EXPECT_EQ((*shown(sa::sub_agent_wait(app(), child, std::chrono::seconds(0), token, clock)))["status"], "timed_out");
  EXPECT_EQ(pauses, 0);
  for (auto [stored, reported] : std::vector<std::pair<std::string, std::string>>{
           {"error", "errored"}, {"aborted", "completed"}, {"complete", "completed"}}) {
    // Only the status inside `data` is changed; the column keeps its 'complete'. None of the three
    // values means a run in progress, so each wait ends at its first check, far from the 60
    // seconds. An aborted run is reported as completed.
    cli("UPDATE messages SET data = json_set(data, '$.status', '" + stored + "') WHERE id = 'r1';");
    EXPECT_EQ((*shown(sa::sub_agent_wait(app(), child, std::chrono::seconds(60), token, clock)))["status"], reported);
  }
  // A soft-deleted newer message is passed over by the status, not by the result.
  cli("INSERT INTO messages (id, chat_id, role, timestamp, is_deleted, data) VALUES ('r2', '" + child +
      "', 'model', 200, 1, '{\"status\":\"processing\",\"text\":\"gone\"}');");
  // "complete" is what the last round of the loop left in r1, so the status comes from that
  // message and not from the newer, deleted r2.
  EXPECT_EQ((*shown(sa::get_enriched_sub_agent_status(app(), child)))["lastStatus"], "complete");
  EXPECT_EQ((*shown(sa::sub_agent_result(app(), child)))["message_id"], "r2");
  EXPECT_EQ(sa::sub_agent_wait(app(), "nobody", std::chrono::seconds(1), token, clock).error().message,
            "Sub-agent chat 'nobody' not found");
}

// The user's answers to a deletion, and the requests' ids.
TEST_F(SubAgents, DeletionAnswers) {
  add_chat(parent);
  const std::string child = spawn("Child")["child_chat_id"];
  EXPECT_EQ(sa::sub_agent_delete(app(), parent).error().message,
            "Chat is not a sub-agent (no parentChatId). Cannot delete via sub_agent_delete.");
  EXPECT_EQ(sa::sub_agent_delete(app(), "nobody").error().message, "Chat 'nobody' not found.");
  // Both refusals above come before any question is asked, so the user is never bothered about a
  // chat that cannot be deleted.
  EXPECT_TRUE(take_events("sub-agent-delete-confirmation").empty());

  // A refusal by the user is an answer and not an error: the Result is good, with `success` false
  // and the comment passed on so that the parent can read the reason.
  auto refused = delete_answered(child, false, "Dismissed (no action taken)");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (json{{"success", false},
                            {"cancelled", true},
                            {"child_chat_id", child},
                            {"comment", "Dismissed (no action taken)"},
                            {"message", "User rejected deletion of sub-agent 'Child': Dismissed (no action taken)"}}));
  // Without a comment the message ends after the title, with no colon left hanging.
  EXPECT_EQ((*delete_answered(child, false, std::nullopt))["message"], "User rejected deletion of sub-agent 'Child'");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM chats WHERE id = '" + child + "';"), "1\n");

  // Two deletions asked at once get two ids; each waits for its own answer.
  auto first = std::async(std::launch::async, [&] { return sa::sub_agent_delete(app(), child); });
  // Both threads ask about the same child, so the child's id could not tell the two questions
  // apart.
  auto second = std::async(std::launch::async, [&] { return sa::sub_agent_delete(app(), child); });
  std::vector<json> asked;
  ASSERT_TRUE(morvane::shell::testing::eventually([&] {
    for (auto& event : take_events("sub-agent-delete-confirmation"))
      asked.push_back(event);
    // The questions come from two threads and may arrive in separate polls, so they are collected
    // until both are there.
    return asked.size() == 2;
  }));
  EXPECT_NE(asked[0]["requestId"], asked[1]["requestId"]);
  EXPECT_EQ(asked[0]["messageCount"], 1);
  // Which thread asked which question is not known, so both are refused and both outcomes are
  // checked in the same way. A confirmation here would delete the child that the last part still
  // needs.
  answer(asked[0]["requestId"], false, std::nullopt);
  answer(asked[1]["requestId"], false, "no");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  // A waiting deletion whose run is cancelled takes its question back.
  morvane::CancellationToken token;
  // A cancelled deletion ends with an exception and not with an error result. It is caught inside
  // the thread and turned into a value, because `get()` would otherwise throw it into the test.
  auto cancelled = std::async(std::launch::async, [&] {
    try {
      return shown(sa::sub_agent_delete(app(), child, token));
    } catch (const morvane::Cancelled&) {
      return morvane::Result<json>(json("cancelled"));
    }
  });
  // The cancel must hit a deletion that is already waiting, so the test first sees its question
  // arrive. An earlier cancel would not show that a pending question is taken back.
  ASSERT_TRUE(
      morvane::shell::testing::eventually([&] { return !take_events("sub-agent-delete-confirmation").empty(); }));
  token.cancel();
  EXPECT_EQ(*cancelled.get(), "cancelled");
  auto& state = app().state<morvane::shell::PendingQuestions>();
  // The map of pending questions is shared with the threads that ask, so it is read under its own
  // mutex.
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.pending.empty());
}

// A confirmed deletion of a running child stops its run before the rows go.
TEST_F(SubAgents, DeletingARunningChildStopsItsRun) {
  add_chat(parent);
  const std::string child = spawn("Busy")["child_chat_id"];
  auto& client = app().state<morvane::providers::AppClient>();
  morvane::CancellationToken run;
  // Registered under a message id, with the child's chat id beside it. The deletion knows only the
  // chat, so it has to find the run by that second id. The token is kept by the test and shows
  // whether the run was told to stop.
  client.runs->insert("run-message", run, child);
  auto deleted = delete_answered(child, true, std::nullopt);
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["message"], "Sub-agent 'Busy' deleted successfully.");
  EXPECT_EQ((*deleted)["comment"], nullptr);
  EXPECT_TRUE(run.cancelled());
  // Being cancelled is not enough: the entry must also have left the registry, or the message
  // would still look as if it were running.
  EXPECT_FALSE(client.runs->contains("run-message"));
}

// Deleting a parent stops its own runs and its sub-agents' before their rows and worktrees go; other chats' runs go
// on.
TEST_F(SubAgents, DeletingAChatStopsItsRunsAndItsSubAgentsRuns) {
  const auto profile = repository_profile(root.path() / "repo");
  add_chat(parent, profile);
  const std::string child = spawn("Busy")["child_chat_id"];
  const std::string other = parent + "-other";
  add_chat(other);
  auto& client = app().state<morvane::providers::AppClient>();
  morvane::CancellationToken parent_run, child_run, child_request, other_run;
  client.runs->insert("parent-message", parent_run, parent);
  client.runs->insert("child-message", child_run, child);
  // Runs and requests are separate registries, and here the child has an entry in both under one
  // message id. Stopping the run alone would leave the request going.
  client.requests->insert("child-message", child_request, child);
  // The control: a chat outside the deleted family, whose run must come through untouched.
  client.runs->insert("other-message", other_run, other);

  // Unlike sub_agent_delete this asks no question. It is called on the test's own thread, where
  // nobody could answer one.
  ASSERT_TRUE(sa::delete_chat(app(), parent));
  EXPECT_TRUE(parent_run.cancelled());
  EXPECT_TRUE(child_run.cancelled());
  EXPECT_TRUE(child_request.cancelled());
  EXPECT_FALSE(other_run.cancelled());
  EXPECT_FALSE(fs::exists(*app().data_folder() / "worktrees" / child));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM chats WHERE id IN ('" + parent + "', '" + child + "');"), "0\n");
}

// The tool table's arms, called as a run of `chat` calls them; a failure answers {"error": its text}.
class Arms {
public:
  // Both modules add their rows to one table, so a test can call any name in it. The chat given
  // here is the caller: it becomes the parent of what is spawned and the sender of what is posted.
  Arms(morvane::shell::AppHandle app, const std::string& chat) : context_{std::move(app), "", 1, chat, nullptr} {
    morvane::commands::tool_executor::add_tools(table_);
    morvane::subagents::add_tools(table_);
  }
  json operator()(const std::string& name, const json& args) const {
    const auto* row = table_.find(name);
    EXPECT_TRUE(row && row->run) << name;
    auto outcome = row->run(context_, args, token_);
    return outcome ? outcome->to_json() : json{{"error", outcome.error().message}};
  }

private:
  morvane::commands::tool_executor::ToolTable table_;
  morvane::commands::tool_executor::ToolContext context_;
  // Nothing in this class cancels it, so calls made through it run to their end.
  morvane::CancellationToken token_;
};

// The arms: argument reading by first and second name, the inline abort, resume and the aliases.
TEST_F(SubAgents, ToolArms) {
  add_chat(parent);
  const Arms call(app(), parent);
  const json spawned = call("spawn_sub_agent", {{"title", "Armed"}, {"initial_instruction", "go"}});
  const std::string child = spawned["child_chat_id"], group = spawned["group_chat_id"];
  EXPECT_EQ(call("get_sub_agents", json::object()).size(), 1u);

  struct Case {
    const char* tool;
    json args;
    std::string error;
  };
  // The first and third-last kinds of row matter most: a first name that is present with the wrong
  // type is refused, even when the second name holds a good value. The error names the first name
  // in either case.
  const std::vector<Case> refusals = {
      {"sub_agent_result", {{"child_chat_id", 42}, {"childChatId", child}}, "Missing required field: child_chat_id"},
      {"sub_agent_delete", "text", "Missing required field: child_chat_id"},
      {"sub_agent_resume", {{"childChatId", child}}, "Missing required field: instruction"},
      {"sub_agent_post_message",
       {{"groupId", 1}, {"group_id", group}, {"message", "m"}},
       "Missing required field: groupId"},
      {"post_group_message", {{"group_id", group}}, "Missing required field: message"},
      {"get_group_messages", json::object(), "Missing required field: groupId"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(call(c.tool, c.args), (json{{"error", c.error}})) << c.tool;

  // The second name alone is accepted. There is no model message yet, so the result says `success`
  // false, which is not a refused call.
  EXPECT_EQ(call("sub_agent_result", {{"childChatId", child}})["success"], false);
  EXPECT_EQ(call("post_group_message", {{"group_id", group}, {"message", "from the parent"}})["success"], true);
  EXPECT_EQ(call("sub_agent_get_messages", {{"groupId", group}}).back()["senderChatId"], parent);
  // The tool answers for the calling chat and needs no argument; unknown keys do no harm. The
  // caller is the parent, so it is no sub-agent.
  EXPECT_EQ(call("check_sub_agent_status", {{"anything", 1}}), (json{{"isSubAgent", false}}));

  // Resume asks the interface; abort marks the newest model message and stops its run.
  (void)take_events("agent-event");
  // An empty instruction is passed on as it is. The arm refuses a missing one, as the table above
  // shows, but not an empty one.
  EXPECT_EQ(call("sub_agent_resume", {{"child_chat_id", child}, {"instruction", ""}})["success"], true);
  EXPECT_EQ(take_events("sub-agent-resume"), (std::vector<json>{{{"childChatId", child}, {"instruction", ""}}}));
  EXPECT_EQ(call("sub_agent_abort", {{"child_chat_id", child}})["message"],
            "Abort signal sent to sub-agent chat '" + child + "'.");
  EXPECT_EQ(take_events("agent-event").size(), 1u) << "no model message: only the stream is asked to stop";
  cli("INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('am', '" + child +
      "', 'model', 50, '{\"status\":\"processing\"}');");
  morvane::CancellationToken run;
  // The run is registered under the id of the model message just inserted, so that the abort can
  // go from the child's newest message to the run that writes it.
  app().state<morvane::providers::AppClient>().runs->insert("am", run, child);
  (void)call("sub_agent_abort", {{"child_chat_id", child}});
  EXPECT_TRUE(run.cancelled());
  EXPECT_EQ(cli("SELECT json_extract(data, '$.status') FROM messages WHERE id = 'am';"), "aborted\n");
  // The order counts: the stream is asked to stop first, and the message is announced as aborted
  // after that.
  EXPECT_EQ(take_events("agent-event"),
            (std::vector<json>{{{"type", "abort_request"}, {"payload", {{"chat_id", child}}}},
                               {{"type", "aborted"}, {"payload", {{"message_id", "am"}}}}}));
  // The limit is given as text and still accepted. The message's status is now "aborted", which
  // the wait reports as completed, so it returns without waiting for the limit.
  EXPECT_EQ(call("sub_agent_wait", {{"childChatId", child}, {"timeout_secs", "30"}})["status"], "completed");
}

// While the child's run goes, every page's launch of a resume is refused: the parent is told so instead of being told
// the resume went. A run just stopped is waited for, and the resume then goes.
TEST_F(SubAgents, AResumeWhileTheChildRunsIsRefusedToTheParentAndOneAfterAStopGoes) {
  add_chat(parent);
  const Arms call(app(), parent);
  const std::string child =
      call("spawn_sub_agent", {{"title", "Busy"}, {"initial_instruction", "go"}})["child_chat_id"];
  const json resume = {{"child_chat_id", child}, {"instruction", "now this"}};
  auto& chats = *app().state<morvane::providers::AppClient>().running_chats;
  const morvane::CancellationToken run;
  // Enters the child as a running chat without starting a run. `place` is the handle that gives
  // the chat free again, and the test holds it until the thread below leaves.
  const auto place = chats.enter(child, std::make_shared<morvane::EventGate>(run));
  (void)take_events("sub-agent-resume");

  EXPECT_EQ(call("sub_agent_resume", resume),
            (json{{"error", "Sub-agent chat '" + child +
                                "' is still running. Wait for it with sub_agent_wait or stop it with sub_agent_abort, "
                                "then resume it."}}));
  // The refusal must come instead of the event. Had the event gone out too, the interface would be
  // asked for a resume that the parent was told had failed.
  EXPECT_TRUE(take_events("sub-agent-resume").empty());

  // The run's task ends while the resume waits, as a stopped one does within its wind-down.
  auto ending = std::async(std::launch::async, [&] {
    // The delay lets the resume below begin while the child still counts as running, so it has to
    // wait. It must stay shorter than the time a resume is ready to wait, or the call would be
    // refused as above.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    chats.leave(place);
  });
  EXPECT_EQ(call("sub_agent_resume", resume)["success"], true);
  // Joined before the checks end, since the thread uses `chats` and `place` by reference.
  ending.get();
  EXPECT_EQ(take_events("sub-agent-resume"),
            (std::vector<json>{{{"childChatId", child}, {"instruction", "now this"}}}));
}

} // namespace
