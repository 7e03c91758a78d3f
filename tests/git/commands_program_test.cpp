// The git panel's twenty commands through the headless program, on a real repository: answers, their JSON shape
// and key order, and failures in the operations' own words.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"

namespace morvane::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HeadlessProgram;

constexpr auto kWait = std::chrono::seconds(30);

// The answer line as the program wrote it, for the key order the interface sees.
std::string raw_answer(HeadlessProgram& program, std::string_view command, const json& args) {
  const int id = program.send(command, args);
  auto index = program.wait_for([&](const json& line) { return line.value("id", 0) == id; }, kWait);
  if (!index)
    return "no answer";
  return program.texts()[*index];
}

std::string error_of(const json& answer) {
  return answer.value("err", std::string("(no error)"));
}

TEST(GitCommands, PanelRoadThroughTheProgram) {
  testing::Sandbox box(false);
  const std::string repo = fs::canonical(box.work()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, box.root() / "program", {});
  const json at{{"path", repo}};
  auto with = [&](json more) {
    more["path"] = repo;
    return more;
  };

  EXPECT_EQ(program.ok("git_is_repo", at), json(true));
  EXPECT_EQ(program.ok("git_is_repo", {{"path", (box.root() / "missing").string()}}), json(false));
  EXPECT_EQ(program.ok("git_repo_root", at), json(repo));

  box.write("a.txt", "two\n");
  box.write("b.txt", "b\n");
  const std::string status = raw_answer(program, "git_status", at);
  EXPECT_NE(status.find(R"({"isRepo":true,"currentBranch":"main","files":[{"code":" M","path":"a.txt","status":)"
                        R"("modified"},{"code":"??","path":"b.txt","status":"untracked"}],"ahead":0,"behind":0,)"
                        R"("hasChanges":true,"repoRoot":")" +
                        repo + "\"}"),
            std::string::npos)
      << status;
  EXPECT_NE(program.ok("git_diff", at).get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(program.ok("git_diff", with({{"staged", nullptr}})), program.ok("git_diff", at));
  EXPECT_EQ(program.ok("git_diff_file", with({{"file", "a.txt"}, {"staged", true}})), json(""));

  EXPECT_EQ(program.ok("git_stage_file", with({{"file", "a.txt"}})), json(nullptr));
  EXPECT_NE(program.ok("git_diff_file", with({{"file", "a.txt"}, {"staged", true}})).get<std::string>().find("+two"),
            std::string::npos);
  EXPECT_EQ(program.ok("git_unstage_file", with({{"file", "a.txt"}})), json(nullptr));
  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  EXPECT_EQ(box.git({"status", "--porcelain"}), "M  a.txt\nA  b.txt\n");
  EXPECT_EQ(program.ok("git_unstage_all", at), json(nullptr));
  EXPECT_EQ(program.ok("git_discard_file", with({{"file", "b.txt"}})), json(nullptr));
  EXPECT_FALSE(box.exists("b.txt"));
  EXPECT_EQ(error_of(program.call("git_discard_file", with({{"file", "  "}}))), "File path cannot be empty");

  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  const std::string committed = raw_answer(program, "git_commit", with({{"message", "Subject\n\nBody"}}));
  EXPECT_NE(committed.find(R"(","message":"Subject","filesChanged":1,"insertions":1,"deletions":1})"),
            std::string::npos)
      << committed;
  EXPECT_NE(committed.find(R"({"shortSha":")"), std::string::npos) << committed;
  EXPECT_EQ(error_of(program.call("git_commit", with({{"message", " "}}))), "Commit message cannot be empty");

  const std::string log = raw_answer(program, "git_log", with({{"limit", 1}}));
  EXPECT_NE(log.find(R"(","subject":"Subject","author":"Test Author","authorEmail":"author@example.com",)"
                     R"("date":"2024-01-02T03:04:05+00:00","filesChanged":null,"insertions":null,"deletions":null}])"),
            std::string::npos)
      << log;
  EXPECT_EQ(program.ok("git_log", at).size(), 2u);

  EXPECT_EQ(program.ok("git_create_branch", with({{"name", "feature"}, {"fromBranch", nullptr}})), json(nullptr));
  const std::string branches = raw_answer(program, "git_branches", at);
  EXPECT_NE(
      branches.find(R"("ok":[{"name":"feature","isCurrent":true,"isMerged":true,"upstream":null},{"name":"main",)"),
      std::string::npos)
      << branches;
  EXPECT_EQ(program.ok("git_checkout_branch", with({{"branch", "main"}})), json(nullptr));
  EXPECT_EQ(error_of(program.call("git_checkout_branch", with({{"branch", "--orphan=x"}}))),
            "Branch name cannot begin with '-': --orphan=x");

  box.write("a.txt", "stashed\n");
  EXPECT_EQ(program.ok("git_stash_push", with({{"message", "first"}})), json(nullptr));
  box.write("a.txt", "stashed again\n");
  EXPECT_EQ(program.ok("git_stash_push", with({{"message", nullptr}})), json(nullptr));
  const json stashes = program.ok("git_stash_list", at);
  ASSERT_EQ(stashes.size(), 2u);
  const std::string listed = raw_answer(program, "git_stash_list", at);
  EXPECT_NE(listed.find(R"({"refName":"stash@{1}","branch":"main","message":"first"}])"), std::string::npos) << listed;
  EXPECT_EQ(program.ok("git_stash_apply", with({{"refName", "stash@{1}"}})), json(nullptr));
  EXPECT_EQ(box.read("a.txt"), "stashed\n");
  box.git({"checkout", "--", "a.txt"});
  EXPECT_EQ(program.ok("git_stash_drop", with({{"refName", "stash@{1}"}})), json(nullptr));
  EXPECT_EQ(program.ok("git_stash_pop", with({{"refName", nullptr}})), json(nullptr));
  EXPECT_EQ(box.read("a.txt"), "stashed again\n");
  EXPECT_EQ(program.ok("git_stash_list", at), json::array());

  // Arguments are read as the table says: a missing required one is the row's own refusal.
  EXPECT_NE(error_of(program.call("git_stash_drop", at)).find("refName"), std::string::npos);
  EXPECT_EQ(program.finish(), 0);
}

// Names git quotes in its line output: the panel gets each file's own name, and every command takes it back.
TEST(GitCommands, NamesWithSpacesAndAccentsThroughTheProgram) {
  testing::Sandbox box(false);
  const std::string repo = fs::canonical(box.work()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, box.root() / "program", {});
  auto with = [&](json more) {
    more["path"] = repo;
    return more;
  };
  const std::string spaced = "My Notes.txt";
  const std::string accented = "caf\xc3\xa9.txt";
  box.write(spaced, "one\n");
  box.git({"add", "--", spaced});
  box.git({"commit", "-q", "-m", "notes"});
  box.write(spaced, "two\n");
  box.write(accented, "new\n");

  const json files = program.ok("git_status", with({}))["files"];
  EXPECT_EQ(files, json::parse(R"([{"code":" M","path":"My Notes.txt","status":"modified"},)"
                               R"({"code":"??","path":"caf\u00e9.txt","status":"untracked"}])"));
  EXPECT_NE(program.ok("git_diff_file", with({{"file", spaced}, {"staged", false}})).get<std::string>().find("+two"),
            std::string::npos);
  EXPECT_EQ(program.ok("git_stage_file", with({{"file", spaced}})), json(nullptr));
  EXPECT_EQ(program.ok("git_discard_file", with({{"file", accented}})), json(nullptr));
  EXPECT_FALSE(box.exists(accented));
  EXPECT_EQ(box.git({"status", "--porcelain"}), "M  \"My Notes.txt\"\n");
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
} // namespace morvane::git
