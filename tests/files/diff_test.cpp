// The unified diff: its exact text for empty sides, a missing final line feed, changed line endings, an absolute
// label and hunks three lines of context apart or not; that it changes the fewest lines (checked by brute force on
// small random texts); and that on a random-edit corpus it applies with `patch -p1` and changes as many lines as
// `diff -u --minimal` does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "files/filesystem.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace morvane::commands::filesystem {
namespace {

using test_support::TempFolder;

// Gives what the command writes to standard output, or an empty string if it can't be started. The
// exit status is dropped, since diff reports 1 merely because the files differ. Closing the pipe
// waits for the command to end, so files it wrote can be read once this returns.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t got;
    // A read may fill only part of the buffer, and nothing ends it with a zero, so exactly the
    // bytes read are appended.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Single quotes stop the shell from expanding anything inside; the text itself must contain no
// single quote.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Counts the lines a diff removes ('-') or adds ('+'). The "--- a/f" and "+++ b/f" lines begin
// with the same marks, so counting starts only after the first "@@". An empty diff counts as zero.
std::size_t count_marked(const std::string& diff, char mark) {
  std::size_t count = 0;
  bool in_header = true;
  std::size_t start = 0;
  while (start < diff.size()) {
    const std::size_t end = diff.find('\n', start);
    const std::string_view line(diff.data() + start, (end == std::string::npos ? diff.size() : end) - start);
    // A line of a file can't be mistaken for a hunk header, because in the body it always follows
    // a mark or a space.
    if (line.starts_with("@@"))
      in_header = false;
    if (!in_header && !line.empty() && line[0] == mark)
      ++count;
    // A last line without a feed moves the start to the end of the text, which stops the loop.
    start = end == std::string::npos ? diff.size() : end + 1;
  }
  return count;
}

TEST(GenerateDiff, Layouts) {
  std::string long_text, changed_text;
  for (int i = 1; i <= 20; ++i) {
    long_text += "line " + std::to_string(i) + "\n";
    changed_text += (i == 10 ? std::string("changed") : "line " + std::to_string(i)) + "\n";
  }
  // Builds twenty lines "l1" to "l20" with "X" in place of the numbers given, so an empty list is
  // the unchanged text.
  const auto lines = [](std::initializer_list<int> changed) {
    std::string text;
    for (int i = 1; i <= 20; ++i)
      text += (std::find(changed.begin(), changed.end(), i) != changed.end() ? "X" : "l" + std::to_string(i)) + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string old_text, new_text, label, diff;
  } cases[] = {
      {"equal", "a\n", "a\n", "f", ""},
      {"both empty", "", "", "f", ""},
      {"from empty", "", "a\nb\n", "f", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to empty", "a\n", "", "f", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n"},
      {"middle of a long file", long_text, changed_text, "f",
       "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed\n line 11\n line 12\n"
       " line 13\n"},
      {"last line without feed", "a\nb", "a\nc", "f",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"feed added", "a", "a\n", "f", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"line endings", "a\r\nb\r\n", "a\nb\n", "f", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n"},
      {"absolute label", "a\n", "b\n", "/abs/f", "--- a//abs/f\n+++ b//abs/f\n@@ -1 +1 @@\n-a\n+b\n"},
      {"six apart share a hunk", lines({}), lines({3, 10}), "f",
       "--- a/f\n+++ b/f\n@@ -1,13 +1,13 @@\n l1\n l2\n-l3\n+X\n l4\n l5\n l6\n l7\n l8\n l9\n-l10\n+X\n l11\n l12\n"
       " l13\n"},
      {"seven apart do not", lines({}), lines({3, 11}), "f",
       "--- a/f\n+++ b/f\n@@ -1,6 +1,6 @@\n l1\n l2\n-l3\n+X\n l4\n l5\n l6\n@@ -8,7 +8,7 @@\n l8\n l9\n l10\n-l11\n"
       "+X\n l12\n l13\n l14\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_diff(c.old_text, c.new_text, c.label), c.diff) << c.name;
}

// The length of a longest common subsequence of two line lists, by the textbook table.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Cell [i][j] is the answer for the first i lines of a and the first j of b. The extra row and
  // column of zeros stand for an empty list, so the loops can look back from 1 without a special
  // case.
  std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
  return table[a.size()][b.size()];
}

TEST(GenerateDiff, IsMinimalOnSmallRandomTexts) {
  // A fixed seed repeats the same texts on every run, so a failing round can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Few distinct lines, so that many minimal diffs compete.
    const auto make = [&] {
      // Zero to thirteen lines, so empty texts come up as well, and small enough for the full
      // table in each of the 3000 rounds.
      std::vector<std::string> lines(random() % 14);
      for (auto& line : lines)
        line = std::string(1, static_cast<char>('a' + random() % 3)) + "\n";
      return lines;
    };
    const auto a = make(), b = make();
    std::string old_text, new_text;
    for (const auto& line : a)
      old_text += line;
    for (const auto& line : b)
      new_text += line;
    const std::string diff = generate_diff(old_text, new_text, "f");
    const std::size_t common = lcs_length(a, b);
    // A minimal diff keeps a longest common subsequence and marks the rest: from "a", "b" to "b"
    // one line is common, so one is removed and none added. The first failure ends the test and
    // prints both texts with the diff.
    ASSERT_EQ(count_marked(diff, '-'), a.size() - common) << old_text << "|" << new_text << "\n" << diff;
    ASSERT_EQ(count_marked(diff, '+'), b.size() - common) << old_text << "|" << new_text << "\n" << diff;
  }
}

// A random-edit corpus: each diff applies with `patch -p1` to give the new text, and changes as many lines as GNU
// diff's minimal diff; where a single line is replaced (one minimal diff only) the hunks equal GNU diff's.
TEST(GenerateDiff, AgreesWithGnuDiffAndPatch) {
  TempFolder temp("morvane-diff");
  const auto root = temp.path();
  std::mt19937 random(11);
  // The large second number makes a repeated line very unlikely, so equal lines in these shapes
  // are almost surely the same original line.
  const auto word_line = [&](const char* ending) {
    return "v" + std::to_string(random() % 50) + " w" + std::to_string(random()) + ending;
  };
  struct Shape {
    const char* name;
    // The chance, in a hundred, that an old line is edited.
    int percent;
    const char* ending;
    bool final_feed;
  } shapes[] = {
      {"1%", 1, "\n", true},
      {"50%", 50, "\n", true},
      {"100%", 100, "\n", true},
      {"crlf", 20, "\r\n", true},
      {"no final feed", 20, "\n", false},
      {"repeats", 30, "\n", true},
  };
  for (const auto& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> old_lines;
      // The "repeats" shape draws from four distinct lines only, so the two sides can be matched
      // up in many ways.
      for (int i = 0; i < 400; ++i)
        old_lines.push_back(shape.name == std::string("repeats") ? "r" + std::to_string(random() % 4) + "\n"
                                                                 : word_line(shape.ending));
      std::vector<std::string> new_lines;
      for (const auto& line : old_lines) {
        // The draw is 0 to 99: at 1 percent only a 0 edits the line, and at 100 percent every line
        // is edited.
        if (static_cast<int>(random() % 100) >= shape.percent) {
          new_lines.push_back(line);
          continue;
        }
        switch (random() % 3) {
        case 0:
          break; // deleted
        case 1:
          new_lines.push_back(word_line(shape.ending));
          break;
        default:
          // The old line stays and a new one follows it, a pure insertion.
          new_lines.push_back(line), new_lines.push_back(word_line(shape.ending));
        }
      }
      std::string old_text, new_text;
      for (const auto& line : old_lines)
        old_text += line;
      for (const auto& line : new_lines)
        new_text += line;
      // The old text loses its last feed in every round, the new one in odd rounds only, so both
      // "feed added" and "missing on both sides" are met. Taking off one character is enough
      // because this shape ends its lines in "\n".
      if (!shape.final_feed) {
        if (!old_text.empty())
          old_text.pop_back();
        if (!new_text.empty() && round % 2)
          new_text.pop_back();
      }
      // Folders a and b are what GNU diff compares; work holds a separate copy of the old text
      // because patch rewrites its file in place.
      test_support::write_file(root / "a" / "f.txt", old_text);
      test_support::write_file(root / "b" / "f.txt", new_text);
      test_support::write_file(root / "work" / "f.txt", old_text);
      const std::string ours = generate_diff(old_text, new_text, "f.txt");
      test_support::write_file(root / "ours.diff", ours);
      const std::string gnu = run("cd " + quoted(root.string()) + " && diff -u --minimal a/f.txt b/f.txt");
      // Only the counts are compared, since two minimal diffs of the same texts may choose
      // different lines.
      EXPECT_EQ(count_marked(ours, '-'), count_marked(gnu, '-')) << shape.name;
      EXPECT_EQ(count_marked(ours, '+'), count_marked(gnu, '+')) << shape.name;
      // The option -p1 strips the "a/" and "b/" that generate_diff puts before the label, leaving
      // f.txt inside work. What patch prints is dropped; the file it leaves decides the result.
      run("cd " + quoted((root / "work").string()) + " && patch -s -p1 < ../ours.diff 2>&1");
      EXPECT_EQ(test_support::read_file(root / "work" / "f.txt"), new_text) << shape.name;
    }
  }

  // One line replaced in many places far apart: only one minimal diff exists, so the hunks are GNU diff's own.
  std::string old_text, new_text;
  for (int i = 0; i < 300; ++i) {
    const std::string line = "unique " + std::to_string(i) + "\n";
    old_text += line;
    new_text += i % 37 == 5 ? "changed " + std::to_string(i) + "\n" : line;
  }
  test_support::write_file(root / "a" / "f.txt", old_text);
  test_support::write_file(root / "b" / "f.txt", new_text);
  const std::string gnu = run("cd " + quoted(root.string()) + " && diff -u --minimal a/f.txt b/f.txt");
  const std::string ours = generate_diff(old_text, new_text, "f.txt");
  // The comparison starts at the first hunk because GNU diff's file header also carries time
  // stamps.
  EXPECT_EQ(ours.substr(ours.find("@@")), gnu.substr(gnu.find("@@")));
}

} // namespace
} // namespace morvane::commands::filesystem
