// Deleting a chat with its sub-agent chats, git worktrees and group rows; hostile chat ids; clearing; sizes.

#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "storage/chat_deletion.hpp"
#include "storage/chats.hpp"
#include "storage_test_support.hpp"
#include "support/files.hpp"

// POSIX leaves it to the program to declare this variable. It hands the child this process's
// environment.
extern char** environ;

namespace database = morvane::database;
namespace stored = morvane::commands::database;
namespace fs = std::filesystem;
using namespace morvane::storage_test;
using morvane::test_support::write_file;
using json = nlohmann::json;

namespace {

// Runs a command from an argument vector in `folder` and answers its exit status (-1: it did not start or exit).
int exit_status(const fs::path& folder, std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is a by-value parameter and so outlives the
  // spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder change happens in the child only, so the test process keeps its own working
  // directory.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks the program up in PATH. Failure is reported through the returned error number, not
  // through errno, so zero is the only success.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which no real exit status (0 to
  // 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs at least two arguments, since the failure text prints args[1]. A failure leaves this
// helper but not its caller.
void run(const fs::path& folder, std::vector<std::string> args) {
  ASSERT_EQ(exit_status(folder, args), 0) << args[0] << " " << args[1] << " failed";
}

// A data folder with app.db, a git repository as the workspace with a dependency folder, and a profile store that
// knows the workspace.
class ChatDeletion : public ::testing::Test {
protected:
  // The data folder has to exist before the database is opened in it, and the repository needs a
  // commit before worktrees can branch from it.
  void SetUp() override {
    fs::create_directories(data_);
    connection_ = open_ready_database(data_);
    write_file(workspace_ / "README.md", "readme\n");
    // Keeps the dependencies out of the commit, so a new worktree starts without node_modules and
    // a test can put a link in its place.
    write_file(workspace_ / ".gitignore", "node_modules\n");
    write_file(workspace_ / "node_modules" / "dep" / "index.js", "module.exports = 1;\n");
    run(workspace_, {"git", "init", "-q", "-b", "main"});
    run(workspace_, {"git", "add", "."});
    // The identity is given on the command line so the commit does not depend on the git settings
    // of the machine.
    run(workspace_, {"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"});
    morvane::commands::semantic::WorkspaceProfile profile;
    profile.path = workspace_.string();
    profile.name = "workspace";
    auto id = morvane::user_settings::workspace_profiles::insert_profile(settings_, profile);
    ASSERT_TRUE(id) << id.error().message;
    profile_id_ = *id;
    site_.data_folder = data_;
    // Keeps three outcomes apart: the lookup failed, there is no such profile (an empty optional),
    // or here is its folder. The lambda captures the fixture, which is fine because site_ is a
    // member and never outlives it.
    site_.workspace_folder = [this](std::int32_t id) -> morvane::Result<std::optional<fs::path>> {
      auto found = morvane::user_settings::workspace_profiles::find_profile(settings_, id);
      if (!found)
        return tl::unexpected(found.error());
      if (!*found)
        return std::optional<fs::path>();
      return std::optional<fs::path>((*found)->path);
    };
  }

  // Adds a chat with one message and one diagnostic row, so each table should hold as many rows as
  // there are chats. A null parent makes a top-level chat; without a profile the workspace cannot
  // be found. The profile id is bound as text.
  void chat(const std::string& id, const char* parent, bool with_profile = true) {
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO chats (id, title, updatedAt, parentChatId, workspaceProfileId) VALUES (?, 't', 1, ?, ?)", id,
        parent ? std::optional<std::string>(parent) : std::nullopt,
        with_profile ? std::optional<std::string>(std::to_string(profile_id_)) : std::nullopt));
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES (?1, ?2, 'user', 1, '{}')", "m-" + id, id));
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json) VALUES (?1, ?2, 1, '[]')", id,
        "m-" + id));
  }

  // The folder is named after the chat id and the branch is "sub-agent-" plus that id; the
  // deletion has to find both from the id alone.
  void worktree(const std::string& id) {
    run(workspace_, {"git", "worktree", "add", "-q", "-b", "sub-agent-" + id, (data_ / "worktrees" / id).string()});
  }

  // Goes to the database by its file path instead of through connection_, so results do not come
  // from the connection under test.
  std::string cli(const std::string& sql) { return run_sqlite_cli(data_ / "app.db", sql); }

  // Must stay the first member: the paths and settings below are built from it, and it is
  // destroyed after them.
  TempFolder root_;
  fs::path data_ = root_.path() / "data";
  fs::path workspace_ = root_.path() / "workspace";
  morvane::user_settings::AppData settings_{root_.path() / "settings"};
  // Starts unopened, because its folder is only created in SetUp.
  database::Connection connection_;
  std::int32_t profile_id_ = 0;
  stored::WorktreeSite site_;
};

// P has the children K1 and K2, G is a child of K1, and O is unrelated. Deleting P takes its
// direct children but not the grandchild, so G keeps its rows, worktree and branch.
TEST_F(ChatDeletion, ParentWithSubAgentChatsWorktreesAndGroups) {
  chat("P", nullptr);
  chat("K1", "P");
  chat("K2", "P");
  chat("G", "K1");
  chat("O", nullptr);
  for (const char* id : {"P", "K1", "K2", "G"})
    worktree(id);
  // A worktree links to the workspace's dependencies: removing it must leave them.
  fs::create_directory_symlink(workspace_ / "node_modules", data_ / "worktrees" / "K1" / "node_modules");
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO blobs (hash, content) VALUES ('h', 'aGVsbG8=');"
      "INSERT INTO group_chats (id, name, parent_chat_id, created_at) VALUES ('g1', 'team', 'P', 1), "
      "('g2', 'other team', 'O', 1);"
      "INSERT INTO group_chat_members (group_id, chat_id, joined_at) VALUES ('g1', 'K1', 1), ('g1', 'O', 1), "
      "('g2', 'K1', 1), ('g2', 'O', 1);"
      "INSERT INTO group_chat_read_state (group_id, chat_id) VALUES ('g1', 'O'), ('g2', 'K1'), ('g2', 'O');"
      "INSERT INTO group_chat_messages (id, group_id, sender_chat_id, message, timestamp) VALUES "
      "('gm1', 'g1', 'K1', 'hi', 1), ('gm2', 'g2', 'K1', 'hi', 1), ('gm3', 'g2', 'O', 'hey', 2);"));

  auto deleted = stored::direct::delete_chat_cascade(connection_, site_, "P");
  ASSERT_TRUE(deleted) << deleted.error().message;

  // One output line per query. Group g1 belongs to P and disappears with its members, read state
  // and message gm1, although O was a member too. Group g2 belongs to O and stays: K1 loses its
  // membership and read state there, but its message gm2 remains beside gm3. The blob is left
  // alone.
  EXPECT_EQ(cli("SELECT group_concat(id) FROM (SELECT id FROM chats ORDER BY id);"
                "SELECT group_concat(chat_id) FROM (SELECT chat_id FROM messages ORDER BY chat_id);"
                "SELECT group_concat(chat_id) FROM (SELECT chat_id FROM diagnostic_chunks ORDER BY chat_id);"
                "SELECT group_concat(id) FROM group_chats;"
                "SELECT group_concat(group_id || ':' || chat_id) FROM group_chat_members;"
                "SELECT group_concat(group_id || ':' || chat_id) FROM group_chat_read_state;"
                "SELECT group_concat(id) FROM (SELECT id FROM group_chat_messages ORDER BY id);"
                "SELECT COUNT(*) FROM blobs;"),
            "G,O\nG,O\nG,O\ng2\ng2:O\ng2:O\ngm2,gm3\n1\n");
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  for (const char* id : {"P", "K1", "K2"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "worktrees" / id))) << id;
  EXPECT_TRUE(fs::exists(data_ / "worktrees" / "G" / "README.md"));
  EXPECT_TRUE(fs::exists(workspace_ / "node_modules" / "dep" / "index.js"));
  // rev-parse with --verify exits with 0 only if the name resolves, which makes it a test for the
  // branch. G's branch must survive while those of the three deleted chats go along with their
  // folders.
  EXPECT_EQ(exit_status(workspace_, {"git", "rev-parse", "--verify", "-q", "sub-agent-G"}), 0);
  for (const char* id : {"P", "K1", "K2"}) {
    EXPECT_NE(exit_status(workspace_, {"git", "rev-parse", "--verify", "-q", std::string("sub-agent-") + id}), 0)
        << "the branch of " << id << " is still there";
  }
  // The write-ahead log must be cut to zero length after the deletion, not merely copied into the
  // database. file_size throws if the file is missing, so the log has to exist as well.
  EXPECT_EQ(fs::file_size(data_ / "app.db-wal"), 0u);
}

// Covers both ways to the plain folder removal, with a directory link nested in X and a file link
// at the top of Y. Removal must delete the links themselves; following either one would lose
// outside/keep.txt.
TEST_F(ChatDeletion, WorktreeWithoutAWorkspaceIsRemovedWithoutFollowingLinks) {
  chat("X", nullptr, false);
  chat("Y", nullptr);
  const fs::path outside = root_.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(data_ / "worktrees" / "X" / "nested" / "file.txt", "x");
  write_file(data_ / "worktrees" / "Y" / "file.txt", "y");
  fs::create_directory_symlink(outside, data_ / "worktrees" / "X" / "nested" / "link");
  fs::create_symlink(outside / "keep.txt", data_ / "worktrees" / "Y" / "file-link");

  // X names no profile; Y's folder is no worktree of the repository, so git refuses and the folder is removed.
  for (const char* id : {"X", "Y"})
    ASSERT_TRUE(stored::direct::delete_chat_cascade(connection_, site_, id));
  EXPECT_FALSE(fs::exists(data_ / "worktrees" / "X"));
  EXPECT_FALSE(fs::exists(data_ / "worktrees" / "Y"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM chats;"), "0\n");
}

// The trigger is temporary, so it belongs to this connection alone, and it fires only for P,
// letting K1 be deleted first. RAISE(ABORT) undoes just its own statement; the rows removed
// earlier come back only if the whole transaction is rolled back.
TEST_F(ChatDeletion, FailureMidwayKeepsEveryRowOfTheChat) {
  chat("P", nullptr);
  chat("K1", "P");
  // Refused at the very last statement, once every other row of both chats is gone inside the transaction.
  ASSERT_TRUE(connection_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE DELETE ON chats WHEN OLD.id = 'P' "
                                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto deleted = stored::direct::delete_chat_cascade(connection_, site_, "P");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "refused");
  // Two of each: the rows of P and K1, all restored.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM chats; SELECT COUNT(*) FROM messages; SELECT COUNT(*) FROM diagnostic_chunks;"),
            "2\n2\n2\n");
}

// The id is a std::string because one case contains a zero byte, where a C string would end early.
struct HostileCase {
  const char* name;
  std::string id; // "{root}" stands for the test's temporary folder
};

// GoogleTest finds this by argument lookup and shows the case name in its output instead of the
// raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the database, repository and site from ChatDeletion and adds only the parameter, so every
// case starts from a fresh folder.
class HostileIds : public ChatDeletion, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileIds, DeleteNoFileOutsideTheirWorktree) {
  std::string id = GetParam().id;
  // The temporary folder is known only at run time, so the placeholder is filled in here; 6 is the
  // length of "{root}".
  if (auto at = id.find("{root}"); at != std::string::npos)
    id.replace(at, 6, root_.path().string());
  // Everything a joined path could reach: the data folder, the worktrees folder, a folder beside it, a nested
  // worktree, an absolute folder, and a folder a worktree entry links to.
  write_file(data_ / "sentinel", "keep");
  write_file(data_ / "worktrees" / "keep" / "file", "keep");
  write_file(data_ / "worktrees" / "a" / "b" / "file", "keep");
  write_file(data_ / "x" / "file", "keep");
  write_file(root_.path() / "absolute" / "file", "keep");
  write_file(root_.path() / "outside" / "file", "keep");
  fs::create_directory_symlink(root_.path() / "outside", data_ / "worktrees" / "link");
  chat(id, nullptr);

  // Such an id is no reason to fail: the call must succeed, delete the rows and leave the files.
  ASSERT_TRUE(stored::direct::delete_chat_cascade(connection_, site_, id));
  for (const fs::path& kept :
       {data_ / "sentinel", data_ / "worktrees" / "keep" / "file", data_ / "worktrees" / "a" / "b" / "file",
        data_ / "x" / "file", root_.path() / "absolute" / "file", root_.path() / "outside" / "file",
        data_ / "app.db"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // The rows go all the same.
  EXPECT_EQ(query_int(connection_, "SELECT COUNT(*) FROM chats WHERE id = ?", id), 0);
  EXPECT_EQ(query_int(connection_, "SELECT COUNT(*) FROM messages"), 0);
}

// Joined naively to the worktrees folder, an empty id or "." names that folder itself, ".." the
// data folder and "../x" a folder beside it. An absolute path replaces the whole left side of the
// join. "keep/" and "keep" with a zero byte would both reach the worktree of another chat; the
// explicit length 5 preserves that byte. "link" leads to the outside folder.
INSTANTIATE_TEST_SUITE_P(Chats, HostileIds,
                         ::testing::Values(HostileCase{"Empty", ""}, HostileCase{"Dot", "."},
                                           HostileCase{"DotDot", ".."}, HostileCase{"Parent", "../x"},
                                           HostileCase{"Nested", "a/b"}, HostileCase{"Absolute", "{root}/absolute"},
                                           HostileCase{"TrailingSlash", "keep/"},
                                           HostileCase{"Nul", std::string("keep\0", 5)}, HostileCase{"Link", "link"}));

TEST(ChatStorage, ClearingKeepsBlobsAndSizesCountWhatAChatHolds) {
  TempFolder folder;
  auto connection = open_ready_database(folder.path());
  insert_chat(connection, "c");
  // Holds a message naming h9, so counting another chat's text or blobs would change the totals.
  insert_chat(connection, "other");
  // "é" is one character of two bytes; LENGTH counts characters.
  ASSERT_TRUE(connection.execute_batch(
      "INSERT INTO blobs (hash, content) VALUES ('h1', '1234'), ('h2', '123456'), ('h9', 'unused');"
      "INSERT INTO messages (id, chat_id, role, timestamp, is_deleted, is_summary, data, text, content, thought_text) "
      "VALUES ('a', 'c', 'user', 1, 0, 0, '{\"uiFiles\":[{\"sha256\":\"h1\"},{\"sha256\":null}]}', 'ask', NULL, NULL), "
      "('b', 'c', 'user', 2, 1, 0, '{\"uiFilesData\":[{\"sha256\":\"h1\"},{\"sha256\":\"h2\"},{\"sha256\":\"h3\"}]}',"
      " NULL, NULL, NULL), ('s', 'c', 'model', 3, 0, 1, '\"é\"', NULL, 'sum', 'hm'), "
      "('bad', 'c', 'model', 4, 0, 0, '{not json', 'answer', NULL, NULL), "
      "('o', 'other', 'user', 1, 0, 0, '{\"uiFiles\":[{\"sha256\":\"h9\"}]}', 'not mine', NULL, NULL);"
      "INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json, request_payload_json, "
      "response_headers_json, timing_json) VALUES ('c', 'a', 1, '[1]', '{}', NULL, '{\"long\":\"not counted\"}'), "
      "('c', 'a', 2, '[]', NULL, 'hh', NULL);"));
  // The deleted message b and the malformed data of "bad" are part of the input: both count by
  // length, and the bad JSON must not make the query fail.
  auto size = stored::direct::get_chat_storage_size(connection, "c");
  ASSERT_TRUE(size) << size.error().message;
  // data: 45 + 65 + 3 + 9 characters, and the texts beside it 3 + 3 + 2 + 6; diagnostics: 3 + 2 + 2 + 2; blobs: h1
  // and h2 (h3 is not stored).
  EXPECT_EQ(*size, (stored::ChatStorageSize{136, 9, 10, 155, 4, 2, 3}));
  // An unknown chat gives the default value, not an error.
  EXPECT_EQ(*stored::direct::get_chat_storage_size(connection, "missing"), stored::ChatStorageSize{});

  ASSERT_TRUE(stored::direct::clear_chats(connection));
  auto summaries = stored::direct::get_chat_summaries(connection);
  ASSERT_TRUE(summaries);
  EXPECT_TRUE(summaries->empty());
  // Counts cannot be negative, so a sum of 0 proves both tables empty.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM messages") + query_int(connection, "SELECT COUNT(*) FROM "
                                                                                           "diagnostic_chunks"),
            0);
  // All three stay, including h1 and h2, whose messages have just been deleted.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM blobs"), 3);
}

} // namespace
