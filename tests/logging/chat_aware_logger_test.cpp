/*
 * Checks that one logged message reaches the console, the log file and the event callback in the
 * right form. The fixture points a real logger at temporary outputs; the parameterised test writes
 * a line under different chat contexts and compares all three. Console and file carry timestamp,
 * level, target and chat tag, while the event carries the bare message with level and chat id as
 * JSON. Further tests cover missing or unusable folders, file modes and parallel writers. The
 * process-wide facade is exercised through a child process.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/task_local.hpp"
#include "logging/chat_aware_logger.hpp"
#include "logging/child_process.hpp"
#include "json/write.hpp"

using namespace morvane;
using namespace morvane::logging_test;
using logger::Level;

namespace {

// A regex fragment without anchors, so that it can be built into longer patterns; it demands
// milliseconds and the UTC "Z".
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

// The text after a leading "[timestamp]"; a visible marker when there is none.
std::string after_timestamp(const std::string& text) {
  static const std::regex prefix("^\\[" + kTimestamp + "\\]");
  std::smatch match;
  // The marker makes the caller's comparison fail with the offending text on show.
  if (!std::regex_search(text, match, prefix))
    return "<no timestamp> " + text;
  return match.suffix();
}

// The payload is kept as compact JSON text, so the tests also pin key order and the explicit null.
struct Event {
  std::string name;
  std::string payload;
};

// A logger writing into a temporary folder, its console into a temporary file, its events into a list.
class LoggerFixture {
public:
  explicit LoggerFixture(std::optional<std::filesystem::path> folder) : console_(std::tmpfile()) {
    logger::InitOptions options;
    options.log_folder = std::move(folder);
    options.console = console_;
    // Writers on several threads may arrive here at once, hence the lock. The callback captures
    // this, so the fixture must stay at one address; its mutex already rules out copying.
    options.emit = [this](const logger::LogLine& line) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(logger::LogLine::event_name), morvane::json::write_compact(line)});
    };
    // Built last, once the console, mutex and event list that it uses exist.
    logger_ = std::make_unique<logger::ChatAwareLogger>(std::move(options));
  }
  ~LoggerFixture() {
    // The logger still holds the console stream, so it has to go before the stream is closed.
    // Leaving it to member destruction would be too late, since that runs after this body.
    logger_.reset();
    std::fclose(console_);
  }

  logger::ChatAwareLogger& logger() { return *logger_; }

  // Call this only while nothing is being logged: rewinding moves the position the logger writes
  // at. Reading through to the end puts it back, so later lines still append.
  std::string console() {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, console_))
      text.append(buffer, n);
    return text;
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  std::FILE* console_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::unique_ptr<logger::ChatAwareLogger> logger_;
};

enum class Context { Plain, ChatScope, EmptyChatScope, ChatTask, TaskInsideChatScope };

// Runs the write under the given context and returns only once it is done, so callers can check
// the outputs straight away.
void run_in(Context context, const std::function<void()>& write) {
  switch (context) {
  case Context::Plain:
    write();
    return;
  case Context::ChatScope: {
    // The scope needs a name: a temporary would end with this statement, before the write.
    auto scope = CURRENT_CHAT_ID.scope("c1");
    write();
    return;
  }
  case Context::EmptyChatScope: {
    auto scope = CURRENT_CHAT_ID.scope("");
    write();
    return;
  }
  case Context::ChatTask: {
    Runtime runtime;
    // The chat id comes from the spawn options, not from the caller's scope. Waiting keeps the
    // captured reference valid while the task runs.
    runtime.spawn([&](const CancellationToken&) { write(); }, {.chat_id = "c1"}).wait();
    return;
  }
  case Context::TaskInsideChatScope: {
    // A command handler's task started from inside a run does not belong to the run's chat.
    auto scope = CURRENT_CHAT_ID.scope("c1");
    Runtime runtime;
    runtime.spawn([&](const CancellationToken&) { write(); }).wait();
    return;
  }
  }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct LineCase {
  const char* name;
  Context context;
  Level level;
  const char* target;
  const char* message;
  const char* line_after_timestamp;
  const char* event_payload;
};

// GoogleTest prints parameters through this; without it a failure would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& out, const LineCase& c) {
  return out << c.name;
}

class LineShape : public testing::TestWithParam<LineCase> {};

TEST_P(LineShape, SameLineOnConsoleAndFileAndMessageInEvent) {
  const LineCase& c = GetParam();
  TempDir dir;
  LoggerFixture fixture(dir.path() / "logs");
  run_in(c.context, [&] { fixture.logger().log({c.level, c.target, c.message}); });

  // Read while the logger is still open and with no flush, so log() itself must have pushed the
  // line out.
  std::string file = read_file(dir.path() / "logs" / "morvane.log");
  EXPECT_EQ(after_timestamp(file), std::string(c.line_after_timestamp) + "\n");
  // Compared with the timestamp included: both outputs must carry the same one, not two clock
  // readings.
  EXPECT_EQ(fixture.console(), file);
  auto events = fixture.events();
  // Asserted, because the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "log://log");
  EXPECT_EQ(events[0].payload, c.event_payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineShape,
    testing::Values(
        LineCase{"NoChat", Context::Plain, Level::Warn, "app_lib", "[setup] slow start",
                 "[WARN][app_lib] [setup] slow start", R"({"chat_id":null,"level":2,"message":"[setup] slow start"})"},
        LineCase{"ChatScope", Context::ChatScope, Level::Info, "app_lib::agent", "[SubAgent] started",
                 "[INFO][app_lib::agent] [chat:c1] [SubAgent] started",
                 R"({"chat_id":"c1","level":3,"message":"[SubAgent] started"})"},
        LineCase{"EmptyChatIdIsNoChat", Context::EmptyChatScope, Level::Error, "app_lib", "x", "[ERROR][app_lib] x",
                 R"({"chat_id":null,"level":1,"message":"x"})"},
        LineCase{"ChatTask", Context::ChatTask, Level::Error, "app_lib::db", "[DB] locked",
                 "[ERROR][app_lib::db] [chat:c1] [DB] locked", R"({"chat_id":"c1","level":1,"message":"[DB] locked"})"},
        LineCase{"TaskStartedInsideChatHasNoChat", Context::TaskInsideChatScope, Level::Info, "t", "y", "[INFO][t] y",
                 R"({"chat_id":null,"level":3,"message":"y"})"},
        LineCase{"MessageKeptUnchanged", Context::Plain, Level::Info, "t", "first\nsecond {} %s",
                 "[INFO][t] first\nsecond {} %s", R"({"chat_id":null,"level":3,"message":"first\nsecond {} %s"})"}),
    [](const auto& info) { return info.param.name; });

TEST(ChatAwareLogger, UnwritableLogFolderStillReachesConsoleAndEvents) {
  TempDir dir;
  // A regular file where a folder should be: no log folder can be made, whoever runs the test.
  std::fclose(std::fopen((dir.path() / "blocker").c_str(), "w"));
  LoggerFixture fixture(dir.path() / "blocker" / "logs");
  fixture.logger().log({Level::Info, "t", "still heard"});
  fixture.logger().flush();

  // The match covers the whole console text, so an extra complaint about the folder would fail it
  // too.
  EXPECT_TRUE(std::regex_match(fixture.console(), std::regex("\\[" + kTimestamp + R"(\]\[INFO\]\[t\] still heard\n)")));
  ASSERT_EQ(fixture.events().size(), 1u);
  EXPECT_EQ(fixture.events()[0].payload, R"({"chat_id":null,"level":3,"message":"still heard"})");
}

TEST(ChatAwareLogger, NoFolderMeansConsoleAndEventsOnly) {
  LoggerFixture fixture(std::nullopt);
  fixture.logger().log({Level::Warn, "t", "m"});
  EXPECT_NE(fixture.console().find("[WARN][t] m\n"), std::string::npos);
  EXPECT_EQ(fixture.events().size(), 1u);
}

TEST(ChatAwareLogger, MakesMissingFoldersAndAppendsToExistingFile) {
  TempDir dir;
  auto folder = dir.path() / "state" / "app" / "logs";
  // A fixed umask makes the modes below predictable: a file created with 0666 ends as 0644. It
  // applies to the whole process, so it is put back afterwards.
  mode_t mask = umask(0022);
  {
    // The inner block destroys this logger before the next one opens the same file.
    LoggerFixture fixture(folder);
    fixture.logger().log({Level::Info, "t", "one"});
  }
  {
    LoggerFixture fixture(folder);
    fixture.logger().log({Level::Info, "t", "two"});
  }
  umask(mask);

  std::string file = read_file(folder / "morvane.log");
  EXPECT_TRUE(std::regex_match(file, std::regex("\\[" + kTimestamp + R"(\]\[INFO\]\[t\] one\n)" + "\\[" + kTimestamp +
                                                R"(\]\[INFO\]\[t\] two\n)")))
      << file;
  struct stat info {};
  ASSERT_EQ(stat((folder / "morvane.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir.path() / "state").c_str(), &info), 0);
  // Under this umask a default folder would be 0755, so 0700 shows that the logger asks for a
  // private one.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ChatAwareLogger, ConcurrentWritersLeaveWholeLines) {
  TempDir dir;
  LoggerFixture fixture(dir.path());
  constexpr int kThreads = 12;
  constexpr int kLines = 300;
  // Lines longer than a pipe's atomic write and than stdio's buffer, so a torn write would show.
  auto padding = [](int thread, int line) { return std::size_t((thread * 131 + line * 37) % 9000); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string message =
            "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(padding(t, i), 'x');
        fixture.logger().log({Level::Info, "t", message});
      }
    });
  }
  // Joining first matters: the outputs are read below without any writer active.
  for (auto& thread : threads)
    thread.join();

  // Only the head goes through the regex: std::regex recurses per character on long runs.
  std::regex head("^\\[" + kTimestamp + R"(\]\[INFO\]\[t\] thread (\d+) line (\d+) )");
  for (const std::string& output : {read_file(dir.path() / "morvane.log"), fixture.console()}) {
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(line, match, head)) << line.substr(0, 200);
      int t = std::stoi(match[1]);
      int i = std::stoi(match[2]);
      EXPECT_EQ(match.suffix().str(), std::string(padding(t, i), 'x'));
      // Insertion fails on a repeated pair, so duplicates show here and lost lines in the count of
      // 3600 below.
      EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
  }
  EXPECT_EQ(fixture.events().size(), std::size_t(kThreads * kLines));
}

// The facade holds one sink per process, so these run in a helper process of their own.
TEST(LoggerFacade, FiltersBelowInfoRefusesSecondInitAndAppendsAcrossRuns) {
  TempDir dir;
  // Both variables point into the temporary folder, keeping the child's log out of the real home.
  std::vector<std::string> env{"HOME=" + (dir.path() / "home").string(),
                               "XDG_STATE_HOME=" + (dir.path() / "state").string()};
  std::vector<std::string> file_lines;
  for (std::string tag : {"first", "second"}) {
    ChildResult result = run_child({"facade", tag}, env, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string ts = "\\[" + kTimestamp + "\\]";
    std::regex console(ts + R"(\[ERROR\]\[child::a\] )" + tag + " error\n" + ts + R"(\[WARN\]\[child::b\] )" + tag +
                       " warn\n" + ts + R"(\[INFO\]\[child::c\] )" + tag + " info\n" + ts +
                       R"(\[INFO\]\[child::f\] braces \{\} kept)" + "\n");
    // A full match on exactly these four lines, so anything the child logs below info would fail
    // here if it got through.
    EXPECT_TRUE(std::regex_match(result.out, console)) << result.out;
    // The child reports its events on stderr, followed by the error from its second
    // initialisation.
    EXPECT_EQ(result.err, "EVENT log://log {\"chat_id\":null,\"level\":1,\"message\":\"" + tag + " error\"}\n" +
                              "EVENT log://log {\"chat_id\":null,\"level\":2,\"message\":\"" + tag + " warn\"}\n" +
                              "EVENT log://log {\"chat_id\":null,\"level\":3,\"message\":\"" + tag + " info\"}\n" +
                              "EVENT log://log {\"chat_id\":null,\"level\":3,\"message\":\"braces {} kept\"}\n" +
                              "refused: Failed to set ChatAwareLogger\n");
    // Kept with its timestamps, so the file can be compared byte for byte with what the console
    // showed.
    file_lines.push_back(result.out);
  }
  // Both runs in order: the second process must append to the first one's file, not truncate it.
  EXPECT_EQ(read_file(dir.path() / "state" / "com.calderwyn.morvane" / "logs" / "morvane.log"),
            file_lines[0] + file_lines[1]);
}

} // namespace
