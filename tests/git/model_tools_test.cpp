// The git tools as a scripted model uses them in runs of the headless program, and the panel's commands beside them,
// on real repositories made here with the git CLI: names that differ only by a space at an end, a workspace that is
// one package of a larger repository, and a work tree holding every short-status code git writes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/sandbox.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/programs.hpp"
#include "support/tool_user.hpp"

namespace morvane::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ToolCall;
using test_support::ToolUser;

// Twins whose names differ from notes.txt only by a space at one end, tracked and changed, and two untracked ones: a
// discard of one name touches that file and no other, from the model's tool and from the panel's command.
TEST(GitModelTools, DiscardTouchesTheFileOfThatNameOnly) {
  testing::Sandbox box(false);
  const std::vector<std::string> tracked = {"notes.txt", "notes.txt ", " notes.txt"};
  for (const auto& name : tracked)
    box.write(name, "kept\n");
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "twins"});
  ToolUser user(box.root());
  const fs::path repo = fs::canonical(box.work());
  // Every tracked twin changed, and the untracked twins present, before each case.
  auto mess_up = [&] {
    for (const auto& name : tracked)
      box.write(name, "changed\n");
    box.write("new.txt", "new\n");
    box.write("new.txt ", "new\n");
  };

  mess_up();
  // The model reads where each name ends: one with a space at an end comes quoted, as the tools take it back.
  const std::string status = user.call(repo, "git_status", json::object());
  for (const char* line : {"\n   M notes.txt (modified)", "\n   M \"notes.txt \" (modified)",
                           "\n   M \" notes.txt\" (modified)", "\n  ?? \"new.txt \" (untracked)"})
    EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;

  struct Case {
    std::string given;    // the name as the model or the panel passes it
    std::string file;     // the file it names
    bool untracked;       // deleted rather than restored
    bool quoted_by_model; // the model gives the quoted form git_status showed it
  };
  const std::vector<Case> cases = {
      {"notes.txt ", "notes.txt ", false, false},    {" notes.txt", " notes.txt", false, false},
      {"notes.txt", "notes.txt", false, false},      {"new.txt ", "new.txt ", true, false},
      {"\"notes.txt \"", "notes.txt ", false, true},
  };
  for (const bool panel : {false, true}) {
    for (const auto& c : cases) {
      if (panel && c.quoted_by_model)
        continue;
      SCOPED_TRACE(std::string(panel ? "panel" : "model") + ": '" + c.given + "'");
      mess_up();
      if (panel) {
        EXPECT_EQ(user.program().ok("git_discard_file", {{"path", repo.string()}, {"file", c.given}}), json(nullptr));
      } else {
        EXPECT_EQ(user.call(repo, "git_discard_file", {{"file", c.given}}), "Discarded changes for " + c.given);
      }
      for (const auto& name : tracked)
        EXPECT_EQ(box.read(name), name == c.file ? "kept\n" : "changed\n") << "'" << name << "'";
      EXPECT_EQ(box.exists("new.txt "), c.file != "new.txt ");
      EXPECT_TRUE(box.exists("new.txt"));
    }
  }
}

// The workspace is the package pkg/app of a larger repository. Every name git_status lists is from the repository's
// top level, and every tool and panel command takes it back in that form: the diff is the file's, staging takes
// that file, blame reads it, and the whole-index commands reach beyond the package.
TEST(GitModelTools, APackageOfALargerRepositoryTakesBackTheNamesStatusListed) {
  testing::Sandbox box(false);
  box.write("pkg/app/main.py", "print('one')\n");
  box.write("pkg/app/main.py ", "twin\n");
  box.write("README.md", "top\n");
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "monorepo"});
  box.write("pkg/app/main.py", "print('two')\n");
  box.write("README.md", "top, changed\n");
  box.write("pkg/app/new.py", "new\n");
  // A file of the package's own folder named like the top-level path, which a name read from here would reach.
  box.write("pkg/app/pkg/app/main.py", "decoy\n");
  ToolUser user(box.root());
  const fs::path package = fs::canonical(box.work() / "pkg" / "app");

  struct Step {
    ToolCall call;
    std::vector<std::string> shows; // parts of the answer the model reads
  };
  const std::vector<Step> steps = {
      {{"git_status", json::object()},
       {"\n   M README.md (modified)", "\n   M pkg/app/main.py (modified)", "\n  ?? pkg/app/new.py (untracked)"}},
      {{"git_diff", {{"file", "pkg/app/main.py"}}}, {"-print('one')\n+print('two')"}},
      {{"git_diff", {{"file", "README.md"}}}, {"+top, changed"}},
      {{"git_stage", {{"file", "pkg/app/main.py"}}}, {"Staged pkg/app/main.py"}},
      {{"git_diff", {{"file", "pkg/app/main.py"}, {"staged", true}}}, {"+print('two')"}},
      {{"git_status", json::object()}, {"\n  M  pkg/app/main.py (modified)"}},
      {{"git_unstage", {{"file", "pkg/app/main.py"}}}, {"Unstaged pkg/app/main.py"}},
      {{"git_stage", {{"all", true}, {"exclude", {"README.md"}}}}, {"Staged all changes"}},
      {{"git_status", json::object()},
       {"\n   M README.md (modified)", "\n  M  pkg/app/main.py (modified)", "\n  A  pkg/app/new.py (added)"}},
      {{"git_unstage", {{"all", true}}}, {"Unstaged all files"}},
      {{"git_diff", {{"staged", true}}}, {}},
      {{"git_blame", {{"file", "pkg/app/main.py"}}}, {"print('two')"}},
      {{"git_discard_file", {{"file", "pkg/app/main.py"}}}, {"Discarded changes for pkg/app/main.py"}},
      {{"git_discard_file", {{"file", "pkg/app/new.py"}}}, {"Discarded changes for pkg/app/new.py"}},
  };
  std::vector<ToolCall> calls;
  for (const auto& step : steps)
    calls.push_back(step.call);
  const auto results = user.run(package, calls);
  ASSERT_EQ(results.size(), steps.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(steps[k].call.tool + " " + steps[k].call.args.dump());
    for (const auto& part : steps[k].shows)
      EXPECT_NE(results[k].find(part), std::string::npos) << part << " in\n" << results[k];
    if (steps[k].shows.empty()) {
      EXPECT_EQ(results[k], "");
    }
  }
  EXPECT_EQ(box.read("pkg/app/main.py"), "print('one')\n");
  EXPECT_FALSE(box.exists("pkg/app/new.py"));
  EXPECT_EQ(box.read("pkg/app/pkg/app/main.py"), "decoy\n");
  EXPECT_EQ(box.read("README.md"), "top, changed\n");

  // The panel on the same folder: what git_status answered, handed back.
  auto& program = user.program();
  const json at{{"path", package.string()}};
  auto with = [&](json more) {
    more["path"] = package.string();
    return more;
  };
  box.write("pkg/app/main.py", "print('three')\n");
  const json files = program.ok("git_status", at)["files"];
  ASSERT_EQ(files.size(), 3u) << files;
  EXPECT_EQ(files[1], json::parse(R"({"code":" M","path":"pkg/app/main.py","status":"modified"})"));
  const std::string listed = files[1]["path"];
  EXPECT_NE(program.ok("git_diff_file", with({{"file", listed}, {"staged", false}})).get<std::string>().find("+print("),
            std::string::npos);
  EXPECT_EQ(program.ok("git_stage_file", with({{"file", listed}})), json(nullptr));
  EXPECT_EQ(box.git({"diff", "--cached", "--name-only"}), "pkg/app/main.py\n");
  EXPECT_EQ(program.ok("git_unstage_file", with({{"file", listed}})), json(nullptr));
  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  EXPECT_EQ(program.ok("git_unstage_all", at), json(nullptr));
  EXPECT_EQ(box.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(program.ok("git_discard_file", with({{"file", listed}})), json(nullptr));
  EXPECT_EQ(box.read("pkg/app/main.py"), "print('one')\n");
  EXPECT_EQ(box.read("pkg/app/pkg/app/main.py"), "decoy\n");
}

// A repository without a commit yet, as a new project is before its first one: the branch is named as git names it,
// staging everything leaves out the excluded secret (also one staged before), unstaging works without a HEAD, and a
// name that leads out of the repository is refused; after each step the index is what git itself then says.
TEST(GitModelTools, AFirstCommitTakesNothingTheModelExcluded) {
  testing::Sandbox box(false);
  const fs::path fresh = box.root() / "fresh";
  fs::create_directories(fresh);
  testing::git(fresh, {"init", "-q"});
  test_support::write_file(fresh / ".env", "TOKEN=secret\n");
  test_support::write_file(fresh / "app.py", "print('app')\n");
  test_support::write_file(fresh / "lib" / "util.py", "x = 1\n");
  test_support::write_file(box.root() / "outside.txt", "not the project's\n");
  ToolUser user(box.root());
  const fs::path repo = fs::canonical(fresh);
  auto index = [&] { return testing::git(fresh, {"status", "--porcelain"}); };
  const std::string all_new = "?? .env\n?? app.py\n?? lib/\n";
  const std::string refused = "{\"error\":";

  struct Step {
    ToolCall call;
    std::string answer; // what the model reads starts with this
    std::string index;  // git status --porcelain afterwards
  };
  const std::vector<Step> steps = {
      {{"git_status", json::object()}, "Branch: main\n", all_new},
      {{"git_branches", json::object()}, "* main", all_new},
      {{"git_stage", {{"all", true}, {"exclude", {".env"}}}},
       "Staged all changes",
       "A  app.py\nA  lib/util.py\n?? .env\n"},
      {{"git_unstage", {{"file", "app.py"}}}, "Unstaged app.py", "A  lib/util.py\n?? .env\n?? app.py\n"},
      {{"git_stage", {{"file", "../outside.txt"}}}, refused, "A  lib/util.py\n?? .env\n?? app.py\n"},
      {{"git_stage", {{"file", "lib/../../outside.txt"}}}, refused, "A  lib/util.py\n?? .env\n?? app.py\n"},
      {{"git_stage", {{"file", ".env"}}}, "Staged .env", "A  .env\nA  lib/util.py\n?? app.py\n"},
      {{"git_stage", {{"all", true}, {"exclude", {".env", "not-there.txt"}}}},
       "Staged all changes",
       "A  app.py\nA  lib/util.py\n?? .env\n"},
      {{"git_unstage", {{"all", true}}}, "Unstaged all files", all_new},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.call.tool + " " + step.call.args.dump());
    const std::string answer = user.call(repo, step.call.tool, step.call.args);
    EXPECT_TRUE(answer.starts_with(step.answer)) << answer;
    if (step.answer == refused)
      EXPECT_NE(answer.find("outside the repository"), std::string::npos) << answer;
    EXPECT_EQ(index(), step.index);
  }
  EXPECT_EQ(testing::git(fresh, {"ls-files", "--cached"}), "");

  // The panel's commands on the same repository.
  auto& program = user.program();
  const json at{{"path", repo.string()}};
  auto with = [&](json more) {
    more["path"] = repo.string();
    return more;
  };
  const json status = program.ok("git_status", at);
  EXPECT_EQ(status["currentBranch"], testing::git(fresh, {"symbolic-ref", "--short", "HEAD"}).substr(0, 4));
  EXPECT_EQ(program.ok("git_branches", at),
            json::parse(R"([{"name":"main","isCurrent":true,"isMerged":false,"upstream":null}])"));
  EXPECT_EQ(program.ok("git_stage_all", at), json(nullptr));
  EXPECT_EQ(index(), "A  .env\nA  app.py\nA  lib/util.py\n");
  EXPECT_EQ(program.ok("git_unstage_file", with({{"file", ".env"}})), json(nullptr));
  EXPECT_EQ(index(), "A  app.py\nA  lib/util.py\n?? .env\n");
  EXPECT_NE(program.call("git_stage_file", with({{"file", "../outside.txt"}}))
                .value("err", "")
                .find("outside the "
                      "repository"),
            std::string::npos);
  EXPECT_EQ(program.ok("git_unstage_all", at), json(nullptr));
  EXPECT_EQ(index(), all_new);
  // With its first commit, the branch is the one git lists.
  testing::git(fresh, {"add", "app.py"});
  testing::git(fresh, {"commit", "-q", "-m", "first"});
  EXPECT_EQ(program.ok("git_branches", at),
            json::parse(R"([{"name":"main","isCurrent":true,"isMerged":true,"upstream":null}])"));
}

// Every kind of staged change, discarded by the model and by the panel: the file is what HEAD holds afterwards, in
// the index and in the work tree, as git then says; a file staged as new is gone, as an untracked one is.
TEST(GitModelTools, DiscardingAStagedChangeLeavesNothingStaged) {
  testing::Sandbox box(false);
  for (const char* name : {"m.txt", "mm.txt", "d.txt", "wd.txt"})
    box.write(name, "head\n");
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "base"});
  ToolUser user(box.root());
  const fs::path repo = fs::canonical(box.work());

  struct Case {
    std::string file;
    std::string code;      // as git lists it before the discard
    std::string head_text; // empty: the file is not in HEAD, and is gone afterwards
  };
  const std::vector<Case> cases = {
      {"m.txt", "M ", "head\n"},  {"mm.txt", "MM", "head\n"}, {"d.txt", "D ", "head\n"},
      {"wd.txt", " D", "head\n"}, {"new.txt", "A ", ""},      {"new-changed.txt", "AM", ""},
  };
  auto mess_up = [&] {
    box.write("m.txt", "staged\n");
    box.write("mm.txt", "staged\n");
    box.write("new.txt", "new\n");
    box.write("new-changed.txt", "new\n");
    box.git({"add", "m.txt", "mm.txt", "new.txt", "new-changed.txt"});
    box.write("mm.txt", "again\n");
    box.write("new-changed.txt", "again\n");
    if (box.exists("d.txt"))
      box.git({"rm", "-q", "d.txt"});
    if (box.exists("wd.txt"))
      fs::remove(box.work() / "wd.txt");
  };
  for (const bool panel : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(panel ? "panel: " : "model: ") + c.file);
      mess_up();
      ASSERT_EQ(box.git({"status", "--porcelain", "--", c.file}), c.code + " " + c.file + "\n");
      if (panel)
        EXPECT_EQ(user.program().ok("git_discard_file", {{"path", repo.string()}, {"file", c.file}}), json(nullptr));
      else
        EXPECT_EQ(user.call(repo, "git_discard_file", {{"file", c.file}}), "Discarded changes for " + c.file);
      EXPECT_EQ(box.git({"status", "--porcelain", "--", c.file}), "");
      EXPECT_EQ(box.exists(c.file), !c.head_text.empty());
      if (!c.head_text.empty())
        EXPECT_EQ(box.read(c.file), c.head_text);
    }
  }
  // Nothing else was touched: what the last mess-up staged of the other files is still staged.
  EXPECT_EQ(box.git({"diff", "--cached", "--name-only"}), "d.txt\nm.txt\nmm.txt\nnew.txt\n");
}

// A merge stopped on every kind of conflict, then changes staged and changed again: each code git writes reaches
// the model and the panel with its word.
TEST(GitModelTools, EveryShortStatusCodeHasItsWord) {
  testing::Sandbox box(false);
  box.write("both.txt", "base\n");
  box.write("delus.txt", "base\n");
  box.write("delthem.txt", "base\n");
  box.write("ren.txt", "one\ntwo\nthree\n");
  for (const char* name : {"mm.txt", "md.txt", "typ.txt", "work-typ.txt", "rm.txt"})
    box.write(name, "base\n");
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "base"});
  box.git({"checkout", "-q", "-b", "side"});
  box.write("both.txt", "side\n");
  box.write("delus.txt", "side\n");
  box.git({"rm", "-q", "delthem.txt"});
  box.write("added.txt", "side\n");
  box.git({"mv", "ren.txt", "side-name.txt"});
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "side"});
  box.git({"checkout", "-q", "main"});
  box.write("both.txt", "main\n");
  box.git({"rm", "-q", "delus.txt"});
  box.write("delthem.txt", "main\n");
  box.write("added.txt", "main\n");
  box.git({"mv", "ren.txt", "main-name.txt"});
  box.git({"add", "-A"});
  box.git({"commit", "-q", "-m", "main"});
  test_support::run_program({"git", "-C", box.work().string(), "merge", "side"});
  // Staged, then changed again in the work tree.
  box.write("mm.txt", "staged\n");
  box.write("md.txt", "staged\n");
  box.write("am.txt", "added\n");
  box.write("ad.txt", "added\n");
  box.git({"add", "mm.txt", "md.txt", "am.txt", "ad.txt"});
  box.write("mm.txt", "again\n");
  fs::remove(box.work() / "md.txt");
  box.write("am.txt", "again\n");
  fs::remove(box.work() / "ad.txt");
  box.git({"mv", "rm.txt", "rm-new.txt"});
  box.write("rm-new.txt", "again\n");
  fs::remove(box.work() / "typ.txt");
  fs::create_symlink("both.txt", box.work() / "typ.txt");
  box.git({"add", "typ.txt"});
  fs::remove(box.work() / "work-typ.txt");
  fs::create_symlink("both.txt", box.work() / "work-typ.txt");

  struct Row {
    std::string code;
    std::string path;
    std::string word;
  };
  const std::vector<Row> rows = {
      {"UU", "both.txt", "unmerged"},
      {"AA", "added.txt", "unmerged, both added"},
      {"DD", "ren.txt", "unmerged, both deleted"},
      {"AU", "main-name.txt", "unmerged, added by us"},
      {"UA", "side-name.txt", "unmerged, added by them"},
      {"DU", "delus.txt", "unmerged, deleted by us"},
      {"UD", "delthem.txt", "unmerged, deleted by them"},
      {"MM", "mm.txt", "modified in index, modified in work tree"},
      {"MD", "md.txt", "modified in index, deleted in work tree"},
      {"AM", "am.txt", "added in index, modified in work tree"},
      {"AD", "ad.txt", "added in index, deleted in work tree"},
      {"RM", "rm-new.txt", "renamed in index, modified in work tree"},
      {"T ", "typ.txt", "type changed"},
      {" T", "work-typ.txt", "type changed"},
  };
  ToolUser user(box.root());
  const fs::path repo = fs::canonical(box.work());
  const std::string shown = user.call(repo, "git_status", json::object());
  const json files = user.program().ok("git_status", {{"path", repo.string()}})["files"];
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_NE(shown.find("\n  " + row.code + " " + row.path + " (" + row.word + ")"), std::string::npos) << shown;
    EXPECT_NE(std::find(files.begin(), files.end(), json{{"code", row.code}, {"path", row.path}, {"status", row.word}}),
              files.end())
        << files;
  }
  EXPECT_EQ(shown.find("unknown"), std::string::npos) << shown;
}

// A commit in a repository with more packs than gc.autoPackLimit starts git's gc in the background, detached from
// the commit, which is then no command's: once the program is a subreaper (its first command made it one) the gc
// comes to it when the commit ends, and it must reap the gc when that ends, not keep it as a zombie until it exits.
TEST(GitModelTools, TheGcACommitLeftBehindIsReapedWhenItEnds) {
  testing::Sandbox box(false);
  for (const char* name : {"b.txt", "c.txt"}) {
    box.write(name, "pack\n");
    box.git({"add", name});
    box.git({"commit", "-q", "-m", name});
    box.git({"repack", "-q"});
  }
  box.git({"config", "gc.autoPackLimit", "1"});
  box.git({"config", "gc.autoDetach", "true"});
  const fs::path packs = box.work() / ".git" / "objects" / "pack";
  auto pack_count = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(packs))
      count += entry.path().extension() == ".pack";
    return count;
  };
  ASSERT_EQ(pack_count(), 2);
  box.write("d.txt", "new\n");
  box.git({"add", "d.txt"});

  ToolUser user(box.root());
  const fs::path repo = fs::canonical(box.work());
  const auto results =
      user.run(repo, {{"execute_command", {{"command", "true"}}}, {"git_commit", {{"message", "Add d"}}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("Add d"), std::string::npos) << results[1];
  const int program = user.program().pid();
  // The gc has run once the packs are one and its lock is gone; the program then has no git child left, not even
  // an ended one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         (pack_count() != 1 || fs::exists(box.work() / ".git" / "gc.pid") ||
          test_support::children_named(program, "git") != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pack_count(), 1);
  EXPECT_EQ(test_support::children_named(program, "git"), 0);
}

} // namespace
} // namespace morvane::git
