// The git panel's twenty commands through the headless program, on a real repository: answers, their JSON shape
// and key order, and failures in the operations' own words.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ranges>
#include <string>
#include <vector>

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
  // Sends the command and then waits for the line that carries its id, so other lines the program
  // writes in between are passed over. A line without an id reads as 0.
  const int id = program.send(command, args);
  auto index = program.wait_for([&](const json& line) { return line.value("id", 0) == id; }, kWait);
  if (!index)
    return "no answer";
  // The index found among the parsed lines is used for the raw texts as well, so the two lists
  // must run in step.
  return program.texts()[*index];
}

// For an answer without an error this gives a marker text, so a command that wrongly succeeds
// shows up as a mismatch.
std::string error_of(const json& answer) {
  return answer.value("err", std::string("(no error)"));
}

// The steps build on one another: each works on the files, index, commits and stashes left by the
// one before. Moving or dropping a step changes what the later checks must expect.
TEST(GitCommands, PanelRoadThroughTheProgram) {
  testing::Sandbox box(false);
  // The root that git reports has its symbolic links resolved. Without the canonical form, a
  // temporary folder reached through a link would make the comparisons with the repository root
  // fail.
  const std::string repo = fs::canonical(box.work()).string();
  // The program's own folder has to lie outside the repository, or it would appear as untracked in
  // the exact file list checked below.
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, box.root() / "program", {});
  const json at{{"path", repo}};
  // Works on its own copy of the arguments and adds the repository path that these commands need.
  auto with = [&](json more) {
    more["path"] = repo;
    return more;
  };

  EXPECT_EQ(program.ok("git_is_repo", at), json(true));
  // A missing folder is a plain "no" here, not a failure.
  EXPECT_EQ(program.ok("git_is_repo", {{"path", (box.root() / "missing").string()}}), json(false));
  EXPECT_EQ(program.ok("git_repo_root", at), json(repo));

  // The first file is already tracked and the second is new, so the status must show one modified
  // and one untracked entry.
  box.write("a.txt", "two\n");
  box.write("b.txt", "b\n");
  // Checked as raw text because the parsed json type sorts its keys, which would hide the order
  // the program wrote. In the code " M" the first column stands for the index and the second for
  // the working tree, so the change is not staged yet.
  const std::string status = raw_answer(program, "git_status", at);
  EXPECT_NE(status.find(R"({"isRepo":true,"currentBranch":"main","files":[{"code":" M","path":"a.txt","status":)"
                        R"("modified"},{"code":"??","path":"b.txt","status":"untracked"}],"ahead":0,"behind":0,)"
                        R"("hasChanges":true,"repoRoot":")" +
                        repo + "\"}"),
            std::string::npos)
      << status;
  EXPECT_NE(program.ok("git_diff", at).get<std::string>().find("+two"), std::string::npos);
  // A null flag is treated like an absent one.
  EXPECT_EQ(program.ok("git_diff", with({{"staged", nullptr}})), program.ok("git_diff", at));
  EXPECT_EQ(program.ok("git_diff_file", with({{"file", "a.txt"}, {"staged", true}})), json(""));

  // The staged diff is asked for before and after this step. The change must show up only
  // afterwards, which proves that the flag selects the index.
  EXPECT_EQ(program.ok("git_stage_file", with({{"file", "a.txt"}})), json(nullptr));
  EXPECT_NE(program.ok("git_diff_file", with({{"file", "a.txt"}, {"staged", true}})).get<std::string>().find("+two"),
            std::string::npos);
  EXPECT_EQ(program.ok("git_unstage_file", with({{"file", "a.txt"}})), json(nullptr));
  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  // Asks git itself, so the result does not rest on the program's own status. The letters now
  // stand in the first column: one file modified, one added, both staged.
  EXPECT_EQ(box.git({"status", "--porcelain"}), "M  a.txt\nA  b.txt\n");
  EXPECT_EQ(program.ok("git_unstage_all", at), json(nullptr));
  // Discarding an untracked file deletes it, since there is no committed content to go back to.
  EXPECT_EQ(program.ok("git_discard_file", with({{"file", "b.txt"}})), json(nullptr));
  EXPECT_FALSE(box.exists("b.txt"));
  EXPECT_EQ(error_of(program.call("git_discard_file", with({{"file", "  "}}))), "File path cannot be empty");

  // With the second file gone, the first is the only change left. Its single line was replaced,
  // hence one file, one insertion and one deletion in the commit's answer.
  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  // Only the first line of the message comes back; the body is part of the commit but not of the
  // answer.
  const std::string committed = raw_answer(program, "git_commit", with({{"message", "Subject\n\nBody"}}));
  EXPECT_NE(committed.find(R"(","message":"Subject","filesChanged":1,"insertions":1,"deletions":1})"),
            std::string::npos)
      << committed;
  EXPECT_NE(committed.find(R"({"shortSha":")"), std::string::npos) << committed;
  EXPECT_EQ(error_of(program.call("git_commit", with({{"message", " "}}))), "Commit message cannot be empty");

  // The change counts are present but null in the log, unlike in the answer to a commit.
  const std::string log = raw_answer(program, "git_log", with({{"limit", 1}}));
  EXPECT_NE(log.find(R"(","subject":"Subject","author":"Test Author","authorEmail":"author@example.com",)"
                     R"("date":"2024-01-02T03:04:05+00:00","filesChanged":null,"insertions":null,"deletions":null}])"),
            std::string::npos)
      << log;
  // Without a limit both commits are listed, the one the sandbox started with and the one made
  // above.
  EXPECT_EQ(program.ok("git_log", at).size(), 2u);

  // With no starting branch the new one begins at the current commit and is checked out at once,
  // so the listing shows it as current. It also counts as merged, because it has no commit of its
  // own.
  EXPECT_EQ(program.ok("git_create_branch", with({{"name", "feature"}, {"fromBranch", nullptr}})), json(nullptr));
  const std::string branches = raw_answer(program, "git_branches", at);
  EXPECT_NE(
      branches.find(R"("ok":[{"name":"feature","isCurrent":true,"isMerged":true,"upstream":null},{"name":"main",)"),
      std::string::npos)
      << branches;
  // The way back to main matters for the later steps: a stash entry records the branch it was made
  // on, and the listing below expects main.
  EXPECT_EQ(program.ok("git_checkout_branch", with({{"branch", "main"}})), json(nullptr));
  // A leading dash is refused because git would read such a name as an option.
  EXPECT_EQ(error_of(program.call("git_checkout_branch", with({{"branch", "--orphan=x"}}))),
            "Branch name cannot begin with '-': --orphan=x");

  box.write("a.txt", "stashed\n");
  EXPECT_EQ(program.ok("git_stash_push", with({{"message", "first"}})), json(nullptr));
  box.write("a.txt", "stashed again\n");
  // The newest stash is always number 0, so this second push moves the one called "first" to
  // stash@{1}, the name used by the apply and the drop below.
  EXPECT_EQ(program.ok("git_stash_push", with({{"message", nullptr}})), json(nullptr));
  const json stashes = program.ok("git_stash_list", at);
  ASSERT_EQ(stashes.size(), 2u);
  const std::string listed = raw_answer(program, "git_stash_list", at);
  EXPECT_NE(listed.find(R"({"refName":"stash@{1}","branch":"main","message":"first"}])"), std::string::npos) << listed;
  EXPECT_EQ(program.ok("git_stash_apply", with({{"refName", "stash@{1}"}})), json(nullptr));
  EXPECT_EQ(box.read("a.txt"), "stashed\n");
  // Applying keeps the stash entry but leaves the file changed. The change has to be undone before
  // the pop, as git will not restore a stash over local changes to the same file.
  box.git({"checkout", "--", "a.txt"});
  EXPECT_EQ(program.ok("git_stash_drop", with({{"refName", "stash@{1}"}})), json(nullptr));
  // After the drop one entry is left, and a null name means the latest. Popping restores its text
  // and removes it, which leaves the list empty.
  EXPECT_EQ(program.ok("git_stash_pop", with({{"refName", nullptr}})), json(nullptr));
  EXPECT_EQ(box.read("a.txt"), "stashed again\n");
  EXPECT_EQ(program.ok("git_stash_list", at), json::array());

  // Arguments are read as the table says: a missing required one is the row's own refusal.
  EXPECT_NE(error_of(program.call("git_stash_drop", at)).find("refName"), std::string::npos);
  // The program must also end in good order, with exit code 0.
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
  // A blank and bytes outside ASCII are the two everyday reasons for git to put a name in quotes.
  // One file is committed and then changed, the other stays untracked, so both kinds of entry are
  // covered.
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
  // Git's own output puts this name in quotes. The panel's list above must not, or the name would
  // no longer match the file it shows.
  EXPECT_EQ(box.git({"status", "--porcelain"}), "M  \"My Notes.txt\"\n");
  EXPECT_EQ(program.finish(), 0);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search goes on one character after each hit, so overlapping hits would be counted too. The
  // parts looked for in this file cannot overlap themselves.
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Names git would read as patterns ("*.txt" takes every .txt file, untracked ones too; "[ab].txt" takes a.txt and
// b.txt) or as magic (":(top)x" is x at the top level), one that looks like an option, and one holding a line feed:
// each reaches git as that one file, from the panel's commands and from the model's tools, which take the name in
// the form their git_status shows it.
TEST(GitCommands, FileNamesAreLiteralPathsFromThePanelAndTheModel) {
  testing::Sandbox box(false);
  const std::string repo = fs::canonical(box.work()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, box.root() / "program", {});
  const std::vector<std::string> files = {"a.txt",    "b.txt",   "x",  "*.txt",
                                          "[ab].txt", ":(top)x", "-n", "line\nfeed.txt"};
  // All files start with the same committed text, so a discard can be checked by reading "one"
  // again.
  for (const auto& file : files)
    box.write(file, "one\n");
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "files"});
  // Never staged and never committed. If "*.txt" were taken as a pattern, this file would be
  // staged or deleted along with the intended one.
  box.write("u.txt", "untracked\n");
  // Changes every tracked file, so that an operation reaching too many files leaves a trace in the
  // ones it should not touch.
  auto change_all = [&] {
    for (const auto& file : files)
      box.write(file, "two\n");
  };
  // The changed files git lists, but `file`.
  auto all_but = [&](const std::string& file) {
    // With -z git ends each name with a NUL and does not quote it, so even the name with the line
    // feed comes out whole. The list keeps git's order, which lets it be compared directly with a
    // diff's list of names.
    const std::string tracked = box.git({"ls-files", "-z"});
    std::string listed;
    for (const auto& other : tracked | std::views::split('\0')) {
      std::string name(other.begin(), other.end());
      // The text ends with a NUL, so the split yields an empty last piece that must be skipped.
      if (!name.empty() && name != file)
        listed += name + '\0';
    }
    return listed;
  };

  auto tool = [&](const std::string& name, const json& args) -> std::string {
    const json answer = program.ok(
        "call_mcp_tool", {{"name", name}, {"args", args}, {"workspacePath", repo}, {"workspaceProfileId", 0}});
    return answer.is_object() ? answer["content"][0]["text"].get<std::string>() : "no answer";
  };
  change_all();
  // The model reads every name on a line of its own, the line feed in git's quoted form.
  const std::string status = tool("git_status", json::object());
  // Eight tracked files and the untracked one make nine indented lines. A name printed with its
  // raw line feed would break its entry apart.
  EXPECT_EQ(count_of(status, "\n  "), files.size() + 1) << status;
  // The form each name has there, which the tools take back.
  const std::map<std::string, std::string> shown_as = {{"*.txt", "*.txt"},
                                                       {"[ab].txt", "[ab].txt"},
                                                       {":(top)x", ":(top)x"},
                                                       {"-n", "-n"},
                                                       {"line\nfeed.txt", "\"line\\nfeed.txt\""}};
  for (const auto& [name, form] : shown_as)
    EXPECT_NE(status.find("\n   M " + form + " (modified)"), std::string::npos) << form;

  // One set of operations for each way into the program, so the same checks run for both. The flag
  // tells which spelling is handed over: the file's real name, or the form shown in the status
  // text.
  struct Road {
    const char* name;
    bool shown_form;
    std::function<void(const std::string&)> stage, unstage, discard;
    std::function<std::string(const std::string&, bool)> diff;
  };
  auto with = [&](json more) {
    more["path"] = repo;
    return more;
  };
  const std::vector<Road> roads = {
      {"panel", false,
       [&](const std::string& file) {
         program.ok("git_stage_file", with({{"file", file}}));
       },
       [&](const std::string& file) {
         program.ok("git_unstage_file", with({{"file", file}}));
       },
       [&](const std::string& file) {
         program.ok("git_discard_file", with({{"file", file}}));
       },
       [&](const std::string& file, bool staged) {
         return program.ok("git_diff_file", with({{"file", file}, {"staged", staged}})).get<std::string>();
       }},
      {"model", true,
       [&](const std::string& file) {
         tool("git_stage", {{"file", file}});
       },
       [&](const std::string& file) {
         tool("git_unstage", {{"file", file}});
       },
       [&](const std::string& file) {
         tool("git_discard_file", {{"file", file}});
       },
       [&](const std::string& file, bool staged) {
         return tool("git_diff", {{"file", file}, {"staged", staged}});
       }},
  };
  for (const auto& road : roads) {
    for (const auto& [name, form] : shown_as) {
      SCOPED_TRACE(std::string(road.name) + ": " + name);
      const std::string& file = road.shown_form ? form : name;
      // Needed in each round, because the discard of the round before has put one file back to its
      // committed text.
      change_all();
      road.stage(file);
      // Exactly one name may be staged, byte for byte. Were "[ab].txt" read as a pattern, a.txt
      // and b.txt would be listed here as well.
      EXPECT_EQ(box.git({"diff", "--cached", "--name-only", "-z"}), name + '\0');
      // A diff has one such header for each file, so a count of one shows that no other file was
      // drawn in.
      EXPECT_EQ(count_of(road.diff(file, true), "diff --git "), 1u);
      road.unstage(file);
      EXPECT_EQ(box.git({"diff", "--cached", "--name-only", "-z"}), "");
      EXPECT_EQ(count_of(road.diff(file, false), "diff --git "), 1u);
      road.discard(file);
      EXPECT_EQ(box.read(name), "one\n");
      // The discarded file has left the list of changes, and the other seven are still on it. This
      // catches a discard that also restored its neighbours.
      EXPECT_EQ(box.git({"diff", "--name-only", "-z"}), all_but(name));
    }
  }
  // Comes after all the rounds, so it covers each stage and discard of the pattern names on both
  // roads.
  EXPECT_TRUE(box.exists("u.txt"));
  EXPECT_EQ(program.finish(), 0);
}

// A name whose bytes are not UTF-8 is listed in git's quoted form by the panel's status and the model's, never with
// U+FFFD, and every command and tool takes that form back: staging (and leaving it out of staging everything),
// unstaging, both diffs and discarding, of a tracked file and an untracked one.
TEST(GitCommands, NamesThatAreNotUtf8AreListedQuotedAndTakenBack) {
  testing::Sandbox box(false);
  const std::string repo = fs::canonical(box.work()).string();
  HeadlessProgram program(morvane::test_support::kMorvaneBinary, box.root() / "program", {});
  auto with = [&](json more) {
    more["path"] = repo;
    return more;
  };
  auto tool = [&](const std::string& name, const json& args) -> std::string {
    const json answer = program.ok(
        "call_mcp_tool", {{"name", name}, {"args", args}, {"workspacePath", repo}, {"workspaceProfileId", 0}});
    return answer.is_object() ? answer["content"][0]["text"].get<std::string>() : "no answer";
  };
  // The byte E9 is é in Latin-1 but not valid UTF-8 by itself, so it cannot stand in a JSON text
  // as it is. Git's quoted form writes it in octal: 351 is 3*64 + 5*8 + 1 = 233, which is E9.
  const std::string tracked = "caf\xe9.txt", fresh = "n\xe9w.txt";
  const std::string tracked_shown = R"("caf\351.txt")", fresh_shown = R"("n\351w.txt")";
  box.write(tracked, "one\n");
  box.git({"add", "--", tracked});
  box.git({"commit", "-q", "-m", "latin-1 name"});
  // Lists the real bytes of the names, not the quoted form. The checks below can therefore hand
  // over the shown name and still see which file was hit.
  auto staged = [&] { return box.git({"diff", "--cached", "--name-only", "-z"}); };

  // Has no flag for the spelling, unlike the table in the test above: for such names the panel and
  // the model both use the quoted form.
  struct Road {
    const char* name;
    std::function<std::string()> status;
    std::function<void(const std::string&)> stage, unstage, discard;
    std::function<std::string(const std::string&, bool)> diff;
  };
  const std::vector<Road> roads = {
      {"panel",
       [&] {
         std::string paths;
         const json answer = program.ok("git_status", with({}));
         // Puts one path on each line, so the panel's list can be searched with the same text
         // checks as the model's status.
         for (const auto& file : answer["files"])
           paths += file["path"].get<std::string>() + "\n";
         return paths;
       },
       [&](const std::string& file) {
         program.ok("git_stage_file", with({{"file", file}}));
       },
       [&](const std::string& file) {
         program.ok("git_unstage_file", with({{"file", file}}));
       },
       [&](const std::string& file) {
         program.ok("git_discard_file", with({{"file", file}}));
       },
       [&](const std::string& file, bool cached) {
         return program.ok("git_diff_file", with({{"file", file}, {"staged", cached}})).get<std::string>();
       }},
      {"model", [&] { return tool("git_status", json::object()); },
       [&](const std::string& file) {
         tool("git_stage", {{"file", file}});
       },
       [&](const std::string& file) {
         tool("git_unstage", {{"file", file}});
       },
       [&](const std::string& file) {
         tool("git_discard_file", {{"file", file}});
       },
       [&](const std::string& file, bool cached) {
         return tool("git_diff", {{"file", file}, {"staged", cached}});
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // Both files are written again for each road, since the one before ended with the tracked file
    // restored and the new one deleted.
    box.write(tracked, "two\n");
    box.write(fresh, "new\n");
    const std::string status = road.status();
    EXPECT_NE(status.find(tracked_shown), std::string::npos) << status;
    EXPECT_NE(status.find(fresh_shown), std::string::npos) << status;
    // These three bytes are U+FFFD, the replacement character. A name containing it could not be
    // turned back into the file's real bytes.
    EXPECT_EQ(status.find("\xef\xbf\xbd"), std::string::npos) << status;
    // From here on the shown form is used for the commands and the real name for the checks on
    // disk and in the index.
    road.stage(tracked_shown);
    EXPECT_EQ(staged(), tracked + '\0');
    EXPECT_NE(road.diff(tracked_shown, true).find("+two"), std::string::npos);
    road.unstage(tracked_shown);
    EXPECT_EQ(staged(), "");
    EXPECT_NE(road.diff(tracked_shown, false).find("+two"), std::string::npos);
    road.discard(tracked_shown);
    EXPECT_EQ(box.read(tracked), "one\n");
    // This file was never staged, so discarding means deleting it. The tracked file took the other
    // way and went back to its committed text.
    road.discard(fresh_shown);
    EXPECT_FALSE(box.exists(fresh));
  }

  // Staging everything but the excluded files leaves them out in their listed form.
  box.write(tracked, "two\n");
  box.write(fresh, "new\n");
  // Created only now, as the one file that staging everything is meant to pick up.
  box.write("plain.txt", "p\n");
  // The excluded names are given as the status lists them. If they were not matched to the real
  // files, those files would be staged too and the check below would list three names.
  tool("git_stage", {{"all", true}, {"exclude", {tracked_shown, fresh_shown}}});
  EXPECT_EQ(staged(), std::string("plain.txt") + '\0');
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
} // namespace morvane::git
