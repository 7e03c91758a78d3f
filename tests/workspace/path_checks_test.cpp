// Confinement of an SSH workspace to its folder, judged on path texts alone.

#include <string>

#include <gtest/gtest.h>

#include "workspace/path_checks.hpp"

namespace {

namespace router = morvane::commands::remote_router;

// On success the result is the normalised path, without "." or ".." parts, doubled slashes or a
// slash at the end. Callers get the path to use, not just a yes.
TEST(IsPathInside, NormalisesAndComparesByComponent) {
  struct Case {
    const char* path;
    const char* inside; // nullptr: refused
  };
  // Only where the path ends up counts: "x/../../app/y" goes up to /srv and comes back to
  // /srv/app/y. Climbing as far as "/" is still allowed, as in "x/../../../srv/app", but
  // "/../srv/app/x" tries to go above it and is refused. "/srv/app2/x" shares the root's letters
  // but not its last component.
  const Case cases[] = {
      {"src/a.rs", "/srv/app/src/a.rs"},
      {"./src/./a.rs", "/srv/app/src/a.rs"},
      {"/srv/app/x/../src/a.rs", "/srv/app/src/a.rs"},
      {"/srv/app", "/srv/app"},
      {"/srv/app/", "/srv/app"},
      {"", "/srv/app"},
      {"a//b/", "/srv/app/a/b"},
      {"../etc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"/srv/app2/x", nullptr},
      {"/../srv/app/x", nullptr},
      {"x/../../app/y", "/srv/app/y"},
      {"x/../../../srv/app", "/srv/app"},
  };
  for (const auto& c : cases) {
    auto result = router::is_path_inside("/srv/app", c.path);
    if (c.inside) {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().message;
      EXPECT_EQ(*result, c.inside) << c.path;
    } else {
      ASSERT_FALSE(result.has_value()) << c.path << " -> " << *result;
      EXPECT_EQ(result.error().message, "Path '" + std::string(c.path) + "' is outside the workspace root '/srv/app'");
    }
  }
}

TEST(ValidateCommandPaths, TestsThePathWordsOfKnownFileCommands) {
  struct Case {
    const char* command;
    bool passes;
  };
  // The command is known by its last component in any letter case, so "CAT" and "/bin/cat" count
  // as cat. Quotes are resolved before a word is judged: "/etc/" in quotes followed by passwd is
  // one word. Commands after "|" and "||" are tested too.
  const Case cases[] = {
      {"cat /etc/passwd", false},
      {"CAT /etc/passwd", false},
      {"/bin/cat /etc/passwd", false},
      {"cat '/etc/passwd'", false},
      {"cat \"/etc/\"passwd", false},
      {"tail -n 5 /var/log/syslog", false},
      {"rm -rf /", false},
      {"find / -name x", false},
      {"grep -r x /etc", false},
      {"echo /etc", false},
      {"ls | cat /etc/hosts", false},
      {"cat a || cat /etc/passwd", false},
      {"/bin/ls", false},
      {"cat notes.txt", true},
      {"ls -la", true},
      {"ls", true},
      {"cat ~/x", true},
      {"cat $HOME/x", true},
      {"awk -v dir=/etc '{print}' notes.txt", true},
      {"grep /etc", true},
      {"cd /etc", true},
      {"node /etc/x", true},
      {"dd if=/etc/x", true},
      {"cat /etc/passwd notes.txt", true},
      {"cat /etc/passwd; ls", true},
      {"cat '/srv/app/my notes.txt'", true},
      {"  ", true},
  };
  for (const auto& c : cases) {
    auto result = router::validate_command_paths("/srv/app", c.command);
    EXPECT_EQ(result.has_value(), c.passes) << c.command;
  }
}

TEST(ValidateCommandPaths, NamesTheCommandTheWordAndTheRefusal) {
  auto result = router::validate_command_paths("/srv/app", "CAT /etc/passwd");
  ASSERT_FALSE(result.has_value());
  // The command appears in lower case and without its path, the word as it was typed, and after
  // the colon comes the whole refusal of is_path_inside.
  EXPECT_EQ(result.error().message, "Command 'cat' argument '/etc/passwd' is outside workspace: Path '/etc/passwd' is "
                                    "outside the workspace root '/srv/app'");
}

} // namespace
