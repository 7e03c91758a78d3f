// npm install and list: the list reading on hand-made outputs, installs from local folders with the registry
// closed, the list order, and the refused specifications, on both kinds of workspace.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "both_ways.hpp"
#include "support/files.hpp"
#include "system/dev_tools_support.hpp"
#include "system/npm.hpp"
#include "json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = morvane::commands::system;
using morvane::test_support::write_file;

// Checks the reading of npm's JSON listing on fixed texts, then runs the real npm in a small
// project. The Npm fixture lays out an app folder with three dependency folders beside it, so that
// installs need nothing from a registry. One test installs, lists, then edits package.json to make
// the listing disagree with it; the other covers failures of npm itself, a refused argument and a
// folder that does not exist.
TEST(NpmList, ReadsTheDependenciesObject) {
  struct Case {
    const char* text;
    std::string packages;
  };
  // The result is in name order, not input order: zod comes first in the text and last in the
  // list. A bare string such as "1.2.3" serves as the version, a missing version or the number 7
  // gives "unknown", and a dev that is not a boolean, like "yes", reads as false. Missing or
  // misshapen dependencies give an empty list, not an error.
  const std::vector<Case> cases{
      {R"({"dependencies":{"zod":{"version":"3.0.0"},"ava":{"version":"1.0.0","dev":true},"left":"1.2.3",)"
       R"("odd":{"dev":"yes"},"bad":7}})",
       R"([{"name":"ava","version":"1.0.0","dev":true},{"name":"bad","version":"unknown","dev":false},)"
       R"({"name":"left","version":"1.2.3","dev":false},{"name":"odd","version":"unknown","dev":false},)"
       R"({"name":"zod","version":"3.0.0","dev":false}])"},
      {R"({"name":"empty"})", "[]"},
      {R"({"dependencies":[1]})", "[]"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto packages = sys::parse_npm_list(c.text);
    ASSERT_TRUE(packages.has_value()) << packages.error().message;
    EXPECT_EQ(morvane::json::write_compact(*packages), c.packages);
  }
  // Text that is not JSON at all is an error, unlike valid JSON of an unexpected shape.
  auto broken = sys::parse_npm_list("npm ERR! {");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("Failed to parse npm list output: ")) << broken.error().message;
}

class Npm : public morvane::test_support::BothWays {
protected:
  morvane::test_support::OfflineNpm npm;

  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called explicitly.
    BothWays::SetUp();
    write_file(at("app/package.json"), R"({"name":"app","version":"1.0.0","private":true})");
    // npm on the host reads the project's .npmrc: its registry is a closed loopback port there too.
    write_file(at("app/.npmrc"), morvane::test_support::kOfflineNpmrc);
    // Siblings of app, which is why the tests name them "../dep-a" from there. They declare no
    // dependencies of their own that npm would have to fetch.
    for (const char* name : {"dep-a", "dep-b", "dep-c"})
      write_file(at(name) / "package.json", std::string(R"({"name":")") + name + R"(","version":"2.0.0"})");
  }
};

MORVANE_BOTH_WAYS(Npm);

TEST_P(Npm, InstallsFromLocalFoldersAndListsOthersBeforeDevelopmentOnes) {
  auto plain =
      sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"../dep-c"}, "app", std::nullopt}, *executor);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->message, "Installed 1 package(s): ../dep-c");
  auto dev =
      sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"../dep-b", "../dep-a"}, "app", true}, *executor);
  ASSERT_TRUE(dev.has_value()) << dev.error().message;
  // The message repeats the specifications in the order given, without sorting them.
  EXPECT_EQ(dev->message, "Installed 2 package(s): ../dep-b, ../dep-a");
  EXPECT_EQ(dev->success, true);
  EXPECT_TRUE(fs::exists(at("app/node_modules/dep-a/package.json")));

  // Without a package list npm installs what package.json names. This must follow the two installs
  // above, which recorded the local folders there.
  auto all = sys::npm_install(sys::NpmInstallArgs{std::nullopt, "app", std::nullopt}, *executor);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->message, "Installed all packages from package.json");

  auto listed = sys::npm_list("app", *executor);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(morvane::json::write_compact(*listed),
            R"([{"name":"dep-a","version":"2.0.0","dev":false},{"name":"dep-b","version":"2.0.0","dev":false},)"
            R"({"name":"dep-c","version":"2.0.0","dev":false}])");

  // Extraneous and missing packages: npm fails with its complaints on standard error and the listing on standard
  // output, which is still the answer.
  write_file(
      at("app/package.json"),
      R"({"name":"app","version":"1.0.0","private":true,"dependencies":{"dep-c":"file:../dep-c","ghost":"1.0.0"}})");
  auto problems = sys::npm_list(at("app").string(), *executor);
  ASSERT_TRUE(problems.has_value()) << problems.error().message;
  // The rewritten package.json drops dep-a and dep-b, which are still in node_modules, and adds
  // ghost, which was never installed. Together with dep-c that makes 4 entries.
  EXPECT_EQ(problems->size(), 4U);
}

TEST_P(Npm, FailuresAndRefusals) {
  // This specification is well formed, so npm does start, and its own failure is what gets the
  // prefix.
  auto missing =
      sys::npm_install(sys::NpmInstallArgs{std::vector<std::string>{"../nowhere"}, "app", std::nullopt}, *executor);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("npm install failed: ")) << missing.error().message;

  // A specification beginning with "-" would be an npm option (--global, --prefix=...): refused before npm runs.
  auto option = sys::npm_install(
      sys::NpmInstallArgs{std::vector<std::string>{"../dep-a", "--prefix=/tmp/elsewhere"}, "app", std::nullopt},
      *executor);
  ASSERT_FALSE(option.has_value());
  EXPECT_EQ(option.error().message,
            "Package specification '--prefix=/tmp/elsewhere' begins with '-' and would be read as an npm option");
  // Holds after both calls: the failed install left nothing behind, and one refused specification
  // stopped the whole request, the valid "../dep-a" included.
  EXPECT_FALSE(fs::exists(at("app/node_modules")));

  // The start fails because the working folder is absent, even though npm is installed; the
  // message has the same form as for a missing program.
  auto no_folder = sys::npm_list("absent", *executor);
  ASSERT_FALSE(no_folder.has_value());
  if (here())
    EXPECT_EQ(no_folder.error().message,
              "Failed to run npm list: Failed to spawn npm: No such file or directory (os error 2). Is npm installed?");
  else // the host's own reason
    EXPECT_TRUE(no_folder.error().message.starts_with("Failed to run npm list: Failed to spawn npm: ") &&
                no_folder.error().message.ends_with(". Is npm installed?"))
        << no_folder.error().message;
}

} // namespace
