// Saved Python scripts on a real app.db: saving again, the listing, the numbered read-back, patches (one transaction
// each, so patches at once never lose one another) and deletion.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/line_code.hpp"
#include "runners_support.hpp"
#include "system/saved_python.hpp"

namespace morvane::commands::system {
namespace {

using runners_test::clear_runner_tables;
using runners_test::query_int;
using runners_test::run_sql;

// Flattens success and failure into one string, so a single comparison checks either outcome and a
// mismatch prints the error message.
std::string text_of(const Result<std::string>& result) {
  return result ? *result : "ERR:" + result.error().message;
}

// Keeps three outcomes apart: the stored text, NONE for a successful read that found no script,
// and the ERR: prefix for a failure.
std::string text_of(const Result<std::optional<std::string>>& result) {
  return result ? result->value_or("NONE") : "ERR:" + result.error().message;
}

// A failed assertion returns from this helper alone; the calling test records the failure and goes
// on.
void save(const std::string& name, const std::string& code) {
  auto saved = save_python_code(name, std::nullopt, code);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

// Expected codes come from the line code function itself, so the read-back test fixes where the
// codes stand in the text and not which digits they hold.
std::string code(const char* line) {
  return filesystem::persistent_hex_code(line);
}

class SavedPython : public ::testing::Test {
protected:
  void SetUp() override { clear_runner_tables(); }
};

TEST_F(SavedPython, SavingAgainKeepsTheFirstSaveTimeAndListsNewestFirst) {
  EXPECT_EQ(text_of(list_saved_python({})), "No saved Python scripts found.");
  save("plot", "print(1)");
  // Backdates both times to a known 5, so the next save shows which of them it touches: the
  // creation time has to stay 5 while the update time moves on.
  run_sql("UPDATE saved_python SET created_at = 5, updated_at = 5");
  save("plot", "print(2)");
  EXPECT_EQ(text_of(read_saved_python_code("plot")), "print(2)");
  EXPECT_EQ(query_int("SELECT created_at FROM saved_python WHERE name = 'plot'"), 5);
  // A value this large cannot be the 5 written above, so the second save must have stored a new
  // update time.
  EXPECT_GT(query_int("SELECT updated_at FROM saved_python WHERE name = 'plot'"), 1'700'000'000'000);
  // Reading the bare code of an unknown name succeeds with an empty optional, whereas
  // read_saved_python answers the same situation with an error.
  auto missing = read_saved_python_code("nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The accented letter takes two bytes in UTF-8, so this script is six bytes long, yet the
  // listing below reports 5 chars: it counts characters.
  save("Clean_up", "é = 1");
  // Fixed times make the expected text exact and the order certain: Clean_up at 30 is listed
  // before plot at 20. The path is set here because the save helper passes none.
  run_sql("UPDATE saved_python SET updated_at = 20 WHERE name = 'plot';"
          "UPDATE saved_python SET updated_at = 30, file_path = '/w/x.py' WHERE name = 'Clean_up'");
  EXPECT_EQ(text_of(list_saved_python({})), "Saved Python scripts (2):\n"
                                            "  • Clean_up (/w/x.py) — 5 chars, updated 30\n"
                                            "  • plot (no path) — 8 chars, updated 20");
  // The filter matches names and paths, ASCII case ignored.
  EXPECT_EQ(text_of(list_saved_python({"CLEAN"})), "Saved Python scripts (1):\n"
                                                   "  • Clean_up (/w/x.py) — 5 chars, updated 30");
  // Compares just the heading, 26 characters including its line feed; a count of 1 is enough to
  // show that the path matched, since neither script name contains x.py.
  EXPECT_EQ(text_of(list_saved_python({"x.py"})).substr(0, 26), "Saved Python scripts (1):\n");
  // An empty result under a filter has its own message, different from the one for an empty table
  // at the top of this test.
  EXPECT_EQ(text_of(list_saved_python({"zzz"})), "No saved Python scripts found matching the filter.");
}

TEST_F(SavedPython, ReadShowsNumberedLinesWithTheirCodesThenTheSummary) {
  struct Case {
    std::string code;
    std::string lines;
    int line_count;
    int bytes;
  };
  const Case cases[] = {
      {"a = 1\nb = 2\nprint(a)\n",
       "1 | " + code("a = 1") + " | a = 1\n2 | " + code("b = 2") + " | b = 2\n3 | " + code("print(a)") +
           " | print(a)\n",
       3, 21},
      {"x\r\ny", "1 | " + code("x") + " | x\n2 | " + code("y") + " | y\n", 2, 4}, // the CR is gone, but counted
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    // Each round saves under the same name, so the previous script is overwritten and the update
    // below touches a single row.
    save("s", c.code);
    run_sql("UPDATE saved_python SET updated_at = 42");
    EXPECT_EQ(text_of(read_saved_python("s")), c.lines +
                                                   "\n--- Saved Python: s ---\nFile path: (none)\nLast updated: "
                                                   "42\nLines: " +
                                                   std::to_string(c.line_count) +
                                                   "\nChars: " + std::to_string(c.bytes) + "\n");
  }
  EXPECT_EQ(text_of(read_saved_python("gone")), "ERR:Saved Python 'gone' not found.");
}

TEST_F(SavedPython, PatchReplacesEveryOccurrenceOrChangesNothing) {
  save("s", "x = 1\ny = x + x\n");
  // The answer is a unified diff. The search text occurs three times over two lines, and one patch
  // replaces them all, so both lines appear as removed and added.
  EXPECT_EQ(text_of(patch_saved_python({"s", "x", "value"})), "--- a/s\n+++ b/s\n@@ -1,2 +1,2 @@\n-x = 1\n-y = x + x\n"
                                                              "+value = 1\n+y = value + value\n");
  EXPECT_EQ(text_of(read_saved_python_code("s")), "value = 1\ny = value + value\n");

  struct Case {
    PatchSavedPythonArgs args;
    std::string expected;
  };
  // Each refusal has its own message: text that does not occur, an empty search text, and a name
  // that was never saved.
  const Case refused[] = {
      {{"s", "absent", "z"}, "ERR:Error: The exact search_text was not found in the saved Python code."},
      {{"s", "", "z"}, "ERR:Error: search_text must not be empty."},
      {{"nope", "x", "z"}, "ERR:Saved Python 'nope' not found."},
  };
  for (const auto& c : refused)
    EXPECT_EQ(text_of(patch_saved_python(c.args)), c.expected) << c.args.search_text;
  // After the refusals the script still holds the result of the first patch, and the single row
  // shows that patching an unknown name did not create it.
  EXPECT_EQ(text_of(read_saved_python_code("s")), "value = 1\ny = value + value\n");
  EXPECT_EQ(query_int("SELECT count(*) FROM saved_python"), 1);
}

TEST_F(SavedPython, PatchesAtOnceAllTakeEffect) {
  // Each patch grows the script by one "b"; a read and write that interleaved with another would lose one.
  save("s", "a");
  constexpr int kPatches = 12;
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards: each thread writes only the slot of
  // its own index, so no lock is needed. The messages are compared after the joins.
  std::vector<std::string> failures(kPatches);
  for (int i = 0; i < kPatches; ++i)
    threads.emplace_back([&, i] {
      // The replacement keeps the one a and puts a new b behind it, so the text goes a, ab, abb,
      // and each patch finds exactly one match whatever order the threads run in.
      auto patched = patch_saved_python({"s", "a", "ab"});
      if (!patched)
        failures[i] = patched.error().message;
    });
  for (auto& thread : threads)
    thread.join();
  for (const auto& failure : failures)
    EXPECT_EQ(failure, "");
  EXPECT_EQ(text_of(read_saved_python_code("s")), "a" + std::string(kPatches, 'b'));
}

TEST_F(SavedPython, DeleteTwice) {
  save("s", "pass");
  EXPECT_EQ(text_of(delete_saved_python("s")), "Successfully deleted saved Python 's'.");
  // The second deletion finds no row and is reported as an error, so deleting is not silently
  // repeatable.
  EXPECT_EQ(text_of(delete_saved_python("s")), "ERR:Saved Python 's' not found.");
}

} // namespace
} // namespace morvane::commands::system
