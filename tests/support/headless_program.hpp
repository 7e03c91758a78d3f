#pragma once

// Drives the built `morvane --headless` program as a child process: command calls written as JSON lines on its
// standard input, answers and events read from its standard output by a thread of the driver, with waits that
// end at a deadline. The reading thread only splits the output into lines; a line is parsed the first time a wait
// or a query looks at it, so that a benchmark beside the program spends little of the machine on reading. The
// child gets a private HOME, XDG_DATA_HOME and XDG_STATE_HOME under one temporary folder, the connectivity probe at
// loopback, and whatever extra environment the test passes (the provider stand-in's addresses).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"

namespace morvane::test_support {

class HeadlessProgram {
public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `binary --headless`, or `binary` with `arguments` (none: the window program, whose standard output then
  // carries its log lines). The folders live in `root`, which the caller keeps (so one program can follow another on
  // the same data).
  HeadlessProgram(const std::filesystem::path& binary, const std::filesystem::path& root, const Environment& extra,
                  const std::vector<std::string>& arguments = {"--headless"});
  // Closes standard input and waits for the program to end; kills it when it does not end in time.
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Writes a call line; returns its id.
  int send(std::string_view command, const nlohmann::json& args);
  // Writes the call lines in one write, so the program reads them together; returns their ids in order.
  std::vector<int> send_together(const std::vector<std::pair<std::string, nlohmann::json>>& calls);
  // Writes a call and waits for its answer line ({"id", "ok"} or {"id", "err"}); {"err": "no answer in time"} when
  // none came before `limit`.
  nlohmann::json call(std::string_view command, const nlohmann::json& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The `ok` value of the answer; records a test failure (and gives null) when the call failed.
  nlohmann::json ok(std::string_view command, const nlohmann::json& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Every line read so far, parsed, and as written.
  std::vector<nlohmann::json> lines() const;
  std::vector<std::string> texts() const;

  // How many lines were read so far: a later wait can start there.
  std::size_t line_count() const;
  // When the line at `index` was read from the program's output (the read that completed it returned).
  std::chrono::steady_clock::time_point arrival(std::size_t index) const;

  // Waits for the first line from index `from` on for which `match` holds; its index, or nothing at the deadline.
  std::optional<std::size_t> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds limit, std::size_t from = 0);
  // The same on the lines as written, without parsing them.
  std::optional<std::size_t> wait_for_text(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds limit, std::size_t from = 0);

  // The "agent-event" objects ({"type", "payload"}) of a message, in the order they came.
  std::vector<nlohmann::json> agent_events(std::string_view message_id) const;
  // Waits for an "agent-event" of `type` for `message_id`; the event, or nothing at the deadline.
  std::optional<nlohmann::json> wait_for_agent_event(std::string_view message_id, std::string_view type,
                                                     std::chrono::milliseconds limit);
  // The payloads of events named `event` (any window).
  std::vector<nlohmann::json> events(std::string_view event) const;

  // Ends standard input; the program answers what is pending and exits. Its exit code, or -1 when it was killed
  // or did not end within `limit`.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the program to end on its own, its input left open (a signal asked it to end): its exit code, or -1
  // when a signal killed it or it did not end within `limit` (it is killed then).
  int wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Stops reading the program's output until `resume_output`: its writes then wait once the pipe is full, as
  // they would for a reader that does not keep up.
  void hold_output();
  void resume_output();

  // The child's process id, for reading its CPU time from /proc.
  pid_t pid() const { return pid_; }

  // Standard error as written so far (the program's log lines go there as well as to the log file).
  std::string errors() const;

  // The folders of the child.
  std::filesystem::path data_folder() const; // $XDG_DATA_HOME/com.calderwyn.morvane
  std::filesystem::path log_file() const;    // $XDG_STATE_HOME/com.calderwyn.morvane/logs/morvane.log
  std::filesystem::path database() const { return data_folder() / "app.db"; }

private:
  void read_output();
  // Parses the lines read so far up to `end`; mutex_ is held.
  void parse_up_to(std::size_t end) const;
  template <typename Match>
  std::optional<std::size_t> wait_until_match(Match&& match, std::chrono::milliseconds limit, std::size_t from);

  std::filesystem::path root_;
  std::filesystem::path errors_file_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  int next_id_ = 1;
  std::optional<int> exit_code_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mutable std::vector<nlohmann::json> lines_;                   // guarded by mutex_; the first lines of texts_, parsed
  std::vector<std::string> texts_;                              // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> arrivals_; // guarded by mutex_, one per line
  bool ended_ = false;                                          // guarded by mutex_
  bool held_ = false;                                           // guarded by mutex_
};

// Runs the `sqlite3` command-line shell on `database` with `sql`, one output row per line ("|" between columns).
// A second reader of the program's real file, beside the program itself.
std::string sqlite3_query(const std::filesystem::path& database, const std::string& sql);

} // namespace morvane::test_support
