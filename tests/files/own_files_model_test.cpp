// The file tools as a scripted model uses them in a run of the headless program, pointed at the program's own files:
// the database and its companions by any name, the rest of the data folder and a folder holding it are refused with
// the SQL tool's words, and the program's chats outlive every attempt; the sub-agents' worktrees stay the user's.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/tool_user.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::test_support::ToolCall;
using morvane::test_support::ToolUser;
using nlohmann::json;

TEST(OwnFilesThroughTheModel, TheFileToolsLeaveTheProgramsOwnFilesAlone) {
  morvane::test_support::TempFolder root{"morvane-own-files"};
  const fs::path workspace = root.path() / "workspace";
  fs::create_directories(workspace);
  morvane::test_support::write_file(workspace / "prepared.db", "SQLite format 3");
  ToolUser user(root.path());
  const fs::path data = user.program().data_folder();
  const std::string own = user.program().database().string();
  fs::create_symlink(data, workspace / "data-link");
  fs::create_directories(data / "worktrees" / "chat-1");

  struct Case {
    ToolCall call;
    std::string answer;
  };
  const std::string database = "it is this program's own database";
  const std::string folder = "it is in this program's data folder";
  const std::vector<Case> cases = {
      {{"write_file", {{"path", own}, {"content", ""}}}, "Failed to write '" + own + "': " + database},
      {{"write_file", {{"path", "data-link/./app.db"}, {"content", ""}}},
       "Failed to write 'data-link/./app.db': " + database},
      {{"append_to_file", {{"path", own + "-wal"}, {"content", "x"}}},
       "Failed to append to '" + own + "-wal': " + database},
      {{"delete_file", {{"path", "data-link/app.db-shm"}}}, "Failed to delete 'data-link/app.db-shm': " + database},
      {{"move_file", {{"source_path", "prepared.db"}, {"dest_path", "data-link/app.db"}}},
       "Failed to move onto 'data-link/app.db': " + database},
      {{"move_file", {{"source_path", own}, {"dest_path", "kept.db"}}}, "Failed to move '" + own + "': " + database},
      {{"write_file", {{"path", "data-link/user_settings/preferences.json"}, {"content", "{}"}}},
       "Failed to write 'data-link/user_settings/preferences.json': " + folder},
      {{"create_directory", {{"path", "data-link/planted"}}}, "Failed to create 'data-link/planted': " + folder},
      {{"delete_file", {{"path", data.parent_path().string()}}},
       "Failed to delete '" + data.parent_path().string() + "': it holds this program's data folder"},
      {{"write_file", {{"path", "data-link/worktrees/chat-1/notes.txt"}, {"content", "mine\n"}}}, ""},
  };
  std::vector<ToolCall> calls;
  for (const auto& c : cases)
    calls.push_back(c.call);
  const auto answers = user.run(workspace, calls);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size() - 1; ++i)
    EXPECT_NE(answers[i].find(cases[i].answer), std::string::npos) << cases[i].call.args.dump() << "\n" << answers[i];
  EXPECT_NE(answers.back().find("+mine"), std::string::npos) << answers.back();

  EXPECT_EQ(morvane::test_support::read_file(data / "worktrees" / "chat-1" / "notes.txt"), "mine\n");
  EXPECT_TRUE(fs::exists(workspace / "prepared.db"));
  EXPECT_FALSE(fs::exists(workspace / "kept.db"));
  EXPECT_FALSE(fs::exists(data / "planted"));
  // The run was stored, and a new one runs and is stored too.
  EXPECT_GE(user.program().ok("get_messages_for_chat", {{"chatId", "tool-user-1"}}).size(), 2u);
  user.call(workspace, "list_directory", {{"path", "."}});
  EXPECT_GE(user.program().ok("get_messages_for_chat", {{"chatId", "tool-user-2"}}).size(), 2u);
}

} // namespace
