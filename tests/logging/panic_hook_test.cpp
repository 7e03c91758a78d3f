/*
 * Checks what a dying process leaves behind, by running the helper program once per case in a
 * fresh temporary folder. Each case names a mode of the helper; run_child returns the exit code or
 * signal and both output streams, and the panic log is then read from the state folder the child's
 * environment leads to. The first suite compares the report's text and the way the process ended,
 * the second the report's timestamp in several time zones. A single test covers cancellation,
 * which must leave no report.
 */
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/child_process.hpp"

using namespace morvane::logging_test;

namespace {

// Six groups capture year to second, which the timestamp test reads as match[1] to match[6]; the
// milliseconds are matched but not captured.
const std::string kTimestamp = R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z)";

struct PanicCase {
  const char* name;
  const char* mode;
  int exit_code;           // -1 when a signal ends the process
  int term_signal;         // 0 when it exits
  const char* description; // a regular expression
  const char* out;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the struct's
// raw bytes.
std::ostream& operator<<(std::ostream& out, const PanicCase& c) {
  return out << c.name;
}

class PanicReport : public testing::TestWithParam<PanicCase> {};

TEST_P(PanicReport, EntryOnStderrAndInPanicLog) {
  const PanicCase& c = GetParam();
  TempDir dir;
  ChildResult result = run_child(
      {c.mode}, {"HOME=" + (dir.path() / "home").string(), "XDG_STATE_HOME=" + (dir.path() / "state").string()},
      dir.path());
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.term_signal, c.term_signal);
  EXPECT_EQ(result.out, c.out);

  std::string log = read_file(dir.path() / "state" / "com.calderwyn.velvet" / "panic.log");
  std::regex entry("\\[" + kTimestamp + "\\] \\[PANIC\\] " + c.description + "\n");
  // regex_match must cover the whole log, so a second entry fails the test as surely as a wrong
  // one.
  EXPECT_TRUE(std::regex_match(log, entry)) << log;
  // Stderr carries the same entry with one more newline: the entry for "boom" ends in "boom\n" in
  // the log and "boom\n\n" here.
  EXPECT_EQ(result.err, log + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanicReport,
    testing::Values(PanicCase{"FatalErrorOnMainThreadExits101", "fatal-main", 101, 0,
                              R"(panicked at \S*logging_child\.cpp:\d+:\d+:\nboom)", ""},
                    PanicCase{"ExceptionOnMainThreadExits101", "throw-main", 101, 0,
                              R"(panicked at \S*logging_child\.cpp:\d+:\d+:\nbad state)", ""},
                    PanicCase{"FatalErrorInTaskLetsProcessGoOn", "task-fatal", 0, 0,
                              R"(panicked at \S*logging_child\.cpp:\d+:\d+:\ntask failed)", "still running\n"},
                    // Reported once: the abort that follows is not reported again as a signal.
                    PanicCase{"ExceptionInUnguardedThreadAborts", "thread-throws", -1, SIGABRT,
                              R"(panicked at an unknown place:\nlost in a thread)", ""},
                    PanicCase{"SegfaultThenDefaultAction", "segv", -1, SIGSEGV, R"(fatal signal SIGSEGV)", ""}),
    [](const auto& info) { return info.param.name; });

// Even the log folder must be absent, so a cancelled run may not create it in passing.
TEST(PanicReport, CancellationOnMainThreadIsNoFatalError) {
  TempDir dir;
  ChildResult result = run_child({"cancel-main"}, {"XDG_STATE_HOME=" + (dir.path() / "state").string()}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "com.calderwyn.velvet"));
}

// POSIX zone strings count the other way round from `utc_offset_seconds`: "<+14>-14" is 14 hours
// ahead of UTC, +50400, and "<-0930>9:30" is behind it, -34200.
struct ZoneCase {
  const char* name;
  const char* mode;
  const char* tz;
  long utc_offset_seconds;
};

std::ostream& operator<<(std::ostream& out, const ZoneCase& c) {
  return out << c.name;
}

class PanicTimestamp : public testing::TestWithParam<ZoneCase> {};

// The timestamp is the child's local time, whatever its zone, with a literal Z; the signal report makes
// it without the C library's time functions, so it is checked in zones with odd offsets too.
TEST_P(PanicTimestamp, IsLocalTimeOfTheProcess) {
  const ZoneCase& c = GetParam();
  TempDir dir;
  std::time_t before = std::time(nullptr);
  // No XDG_STATE_HOME: the panic log lands in the default place under the home folder.
  run_child({c.mode}, {"HOME=" + (dir.path() / "home").string(), std::string("TZ=") + c.tz}, dir.path());
  std::time_t after = std::time(nullptr);

  std::string log = read_file(dir.path() / "home" / ".local" / "state" / "com.calderwyn.velvet" / "panic.log");
  std::smatch match;
  // A missing log reads as an empty string and stops the test here, before the groups are used.
  ASSERT_TRUE(std::regex_search(log, match, std::regex("^\\[" + kTimestamp + "\\]"))) << log;
  std::tm local{};
  local.tm_year = std::stoi(match[1]) - 1900;
  local.tm_mon = std::stoi(match[2]) - 1;
  local.tm_mday = std::stoi(match[3]);
  local.tm_hour = std::stoi(match[4]);
  local.tm_min = std::stoi(match[5]);
  local.tm_sec = std::stoi(match[6]);
  // timegm takes the fields as UTC, so the zone's offset has to come off. With +14 hours, a local
  // 14:00 becomes 14:00 UTC, and minus 50400 seconds gives 00:00 UTC, the true moment. The result
  // is in whole seconds like `before` and `after`, so equality with either is accepted.
  std::time_t written = timegm(&local) - c.utc_offset_seconds;
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

INSTANTIATE_TEST_SUITE_P(Zones, PanicTimestamp,
                         testing::Values(ZoneCase{"FatalUtc", "fatal-main", "UTC0", 0},
                                         ZoneCase{"FatalPlus14", "fatal-main", "<+14>-14", 14 * 3600},
                                         ZoneCase{"SignalPlus14", "segv", "<+14>-14", 14 * 3600},
                                         ZoneCase{"SignalMinus0930", "segv", "<-0930>9:30", -(9 * 3600 + 1800)}),
                         [](const auto& info) { return info.param.name; });

} // namespace
