/*
 * Runs a program as a child with its input and output on pipes and exchanges JSON lines with it.
 * Callers write the calls; a reader thread splits the output into texts_ and wakes waiters through
 * changed_. Waits and queries parse those texts into lines_ under the same mutex. At the end the
 * input is closed and the child reaped, and the reader, meeting the end of the output, is joined
 * before its descriptor is closed.
 */
#include "support/headless_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace morvane::test_support {

using nlohmann::json;

namespace {

constexpr const char* kIdentifier = "com.calderwyn.morvane";

// The variables the child must not inherit from the test process: they would point it at the user's folders or
// at public provider addresses.
bool replaced_variable(std::string_view entry) {
  // The "=" ties a prefix to one exact name, so HOMEPAGE=x is kept; MORVANE_ has none and drops
  // every variable whose name begins with it.
  for (std::string_view prefix :
       {"HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "MORVANE_"}) {
    if (entry.starts_with(prefix))
      return true;
  }
  return false;
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A write may take only part of the bytes: if 4 of 10 go out, the loop goes on with the other 6.
// An interrupted write is tried again; another error gives false.
bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Waits for `pid` until `limit`; its exit code, or nothing when it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so the loop can look at the deadline between polls.
    // The child is asked before the clock, so even a limit of zero notices one that has ended. A
    // child ended by a signal has no exit code and gives -1.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

HeadlessProgram::HeadlessProgram(const std::filesystem::path& binary, const std::filesystem::path& root,
                                 const Environment& extra, const std::vector<std::string>& arguments)
    : root_(root), errors_file_(root / "stderr.txt") {
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "state");

  std::vector<std::string> environment;
  // A variable the test passes replaces the one inherited (the first of two would be read).
  const auto passed = [&](std::string_view entry) {
    // The name must be followed by "=": passing PATH removes PATH=/bin but leaves PATH_EXTRA=x
    // alone.
    return std::any_of(extra.begin(), extra.end(), [&](const auto& variable) {
      return entry.starts_with(variable.first) && entry.substr(variable.first.size()).starts_with('=');
    });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced_variable(*entry) && !passed(*entry))
      environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + (root_ / "home").string());
  environment.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  environment.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
  environment.push_back("MORVANE_CONNECTIVITY_TARGETS=127.0.0.1:9");
  for (const auto& [name, value] : extra)
    environment.push_back(name + "=" + value);
  // These pointers lead into the strings of `environment`, which must not change until posix_spawn
  // has returned.
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  // Close-on-exec leaves the child only the copies made by dup2 below. If it also held the writing
  // end of its own input, closing input_ would never show it an end of file.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Standard error goes to a file, which needs no reader to keep it from filling up. A second
  // program on the same root truncates it.
  posix_spawn_file_actions_addopen(&actions, 2, errors_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = binary.string();
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{program.data()};
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here next. While this process held from_child[1], the reader
  // could not meet the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    // posix_spawn returns the error number itself, so the message is made from `spawned` and not
    // from errno.
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  input_ = to_child[1];
  output_ = from_child[0];
  // Started last, since the thread uses output_ at once.
  reader_ = std::thread(&HeadlessProgram::read_output, this);
}

HeadlessProgram::~HeadlessProgram() {
  // Must come first: a held reader would never wake to be joined, and a child blocked on a full
  // pipe could not end by itself.
  resume_output();
  if (!exit_code_)
    finish();
  if (reader_.joinable())
    reader_.join();
  if (output_ >= 0)
    ::close(output_);
}

// Bytes after the last newline wait in `pending` for the next read: "ab\ncd" yields the line "ab"
// and keeps "cd". Text still without a newline when the output ends is not added. A hold is looked
// at before each read, so one asked for during a read takes effect after it.
void HeadlessProgram::read_output() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_; });
    }
    // Reads without the lock, so queries and sends go on while the program is silent.
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    const auto now = std::chrono::steady_clock::now();
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    std::vector<std::string> read;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      read.push_back(pending.substr(start, end - start));
    pending.erase(0, start);
    if (!read.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& text : read)
        texts_.push_back(std::move(text));
      // Fills only the new places, so lines completed by the same read share one time and earlier
      // times stay as they are.
      arrivals_.resize(texts_.size(), now);
    }
    changed_.notify_all();
  }
  {
    // Set under the lock, so that a waiter cannot miss it between testing ended_ and going to
    // sleep.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

void HeadlessProgram::hold_output() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void HeadlessProgram::resume_output() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

int HeadlessProgram::send(std::string_view command, const json& args) {
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock so that two threads never get the same id.
    id = next_id_++;
  }
  const std::string line = json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
  // A failed write is recorded as a test failure without throwing, and the id is returned all the
  // same.
  if (input_ < 0 || !write_all(input_, line))
    ADD_FAILURE() << "cannot write the call " << command << " to the program";
  return id;
}

std::vector<int> HeadlessProgram::send_together(const std::vector<std::pair<std::string, json>>& calls) {
  std::vector<int> ids;
  std::string lines;
  {
    // Held over the whole loop, so the ids are consecutive: with 5 next, three calls get 5, 6 and
    // 7.
    std::lock_guard lock(mutex_);
    for (const auto& [command, args] : calls) {
      ids.push_back(next_id_++);
      lines += json{{"id", ids.back()}, {"cmd", command}, {"args", args}}.dump() + "\n";
    }
  }
  if (input_ < 0 || !write_all(input_, lines))
    ADD_FAILURE() << "cannot write " << calls.size() << " calls to the program";
  return ids;
}

json HeadlessProgram::call(std::string_view command, const json& args, std::chrono::milliseconds limit) {
  // The answer cannot come before the call is written.
  const std::size_t from = line_count();
  const int id = send(command, args);
  // A line without an "id", such as an event, compares as null and never equals the number. The
  // search starts at `from` to pass over lines read before the call, and `limit` counts from after
  // the write.
  auto found =
      wait_for([id](const json& line) { return line.is_object() && line.value("id", json()) == id; }, limit, from);
  if (!found)
    return json{{"err", "no answer in time"}};
  std::lock_guard lock(mutex_);
  // The index is still good after the wait let go of the lock, because lines are only ever
  // appended.
  return lines_[*found];
}

json HeadlessProgram::ok(std::string_view command, const json& args, std::chrono::milliseconds limit) {
  json answer = call(command, args, limit);
  if (!answer.contains("ok")) {
    ADD_FAILURE() << command << " " << args.dump() << " failed: " << answer.dump();
    return nullptr;
  }
  return answer["ok"];
}

// lines_[i] is texts_[i] parsed, so the size of lines_ is the next index to parse: with 3 parsed
// and `end` 5, texts_[3] and texts_[4] follow. Text that is not JSON becomes a discarded value,
// not an exception, which keeps the indices equal. `end` may not exceed the size of texts_.
void HeadlessProgram::parse_up_to(std::size_t end) const {
  while (lines_.size() < end)
    lines_.push_back(json::parse(texts_[lines_.size()], nullptr, false));
}

std::size_t HeadlessProgram::line_count() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

std::chrono::steady_clock::time_point HeadlessProgram::arrival(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // An index with no line yet throws std::out_of_range.
  return arrivals_.at(index);
}

std::vector<json> HeadlessProgram::lines() const {
  std::lock_guard lock(mutex_);
  parse_up_to(texts_.size());
  return lines_;
}

std::vector<std::string> HeadlessProgram::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

// `match` runs with mutex_ held, so it must not call methods of this object that lock it. `next`
// remembers how far the search got, so no line is tried twice, and a spurious wake-up only repeats
// the checks.
template <typename Match>
std::optional<std::size_t> HeadlessProgram::wait_until_match(Match&& match, std::chrono::milliseconds limit,
                                                             std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < texts_.size(); ++next) {
      if (match(next))
        return next;
    }
    // Checked after the lines, so that the last ones before the end are still tried.
    if (ended_)
      return std::nullopt;
    // At a timeout, lines that came in meanwhile get one more pass before the wait gives up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= texts_.size())
      return std::nullopt;
  }
}

std::optional<std::size_t> HeadlessProgram::wait_for(const std::function<bool(const json&)>& match,
                                                     std::chrono::milliseconds limit, std::size_t from) {
  return wait_until_match(
      [&](std::size_t index) {
        parse_up_to(index + 1);
        return match(lines_[index]);
      },
      limit, from);
}

std::optional<std::size_t> HeadlessProgram::wait_for_text(const std::function<bool(std::string_view)>& match,
                                                          std::chrono::milliseconds limit, std::size_t from) {
  return wait_until_match([&](std::size_t index) { return match(texts_[index]); }, limit, from);
}

namespace {

// The message id lies two payloads deep: {"event": "agent-event", "payload": {"type": ...,
// "payload": {"message_id": ...}}}. Lines without the inner object give false.
bool is_agent_event_of(const json& line, std::string_view message_id) {
  if (!line.is_object() || line.value("event", "") != "agent-event")
    return false;
  const auto& event = line["payload"];
  if (!event.is_object() || !event.contains("payload") || !event["payload"].is_object())
    return false;
  const auto& payload = event["payload"];
  return payload.value("message_id", "") == message_id;
}

} // namespace

std::vector<json> HeadlessProgram::agent_events(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  parse_up_to(texts_.size());
  std::vector<json> found;
  for (const auto& line : lines_) {
    if (is_agent_event_of(line, message_id))
      found.push_back(line["payload"]);
  }
  return found;
}

std::optional<json> HeadlessProgram::wait_for_agent_event(std::string_view message_id, std::string_view type,
                                                          std::chrono::milliseconds limit) {
  auto found = wait_for(
      [&](const json& line) {
        // The shape is checked first, so "type" is read only from a payload known to be an object.
        return is_agent_event_of(line, message_id) && line["payload"].value("type", "") == type;
      },
      limit);
  if (!found)
    return std::nullopt;
  std::lock_guard lock(mutex_);
  return lines_[*found]["payload"];
}

std::vector<json> HeadlessProgram::events(std::string_view event) const {
  std::lock_guard lock(mutex_);
  // The scan below sees only lines_, so texts not yet looked at are parsed first.
  parse_up_to(texts_.size());
  std::vector<json> found;
  for (const auto& line : lines_) {
    if (line.is_object() && line.value("event", "") == event)
      found.push_back(line["payload"]);
  }
  return found;
}

int HeadlessProgram::finish(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls get the stored code.
  if (exit_code_)
    return *exit_code_;
  if (input_ >= 0) {
    ::close(input_);
    // Makes a later send record a failure instead of writing to a closed descriptor, whose number
    // may be in use again.
    input_ = -1;
  }
  return wait_for_exit(limit);
}

int HeadlessProgram::wait_for_exit(std::chrono::milliseconds limit) {
  if (exit_code_)
    return *exit_code_;
  auto code = wait_exit(pid_, limit);
  if (!code) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay as a zombie.
    wait_exit(pid_, std::chrono::seconds(10));
    code = -1;
  }
  exit_code_ = code;
  return *code;
}

std::string HeadlessProgram::errors() const {
  return read_all(errors_file_);
}

std::filesystem::path HeadlessProgram::data_folder() const {
  return root_ / "data" / kIdentifier;
}

std::filesystem::path HeadlessProgram::log_file() const {
  return root_ / "state" / kIdentifier / "logs" / "morvane.log";
}

std::string sqlite3_query(const std::filesystem::path& database, const std::string& sql) {
  int from_child[2];
  if (::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // An empty input keeps the shell from reading the test's own standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = "sqlite3";
  std::string bail = "-bail";
  std::string file = database.string();
  std::string statement = sql;
  char* argv[] = {program.data(), bail.data(), file.data(), statement.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(from_child[0]);
    throw std::runtime_error("cannot start sqlite3");
  }
  std::string out;
  char buffer[4096];
  // Reads to the end before waiting for the exit: with more output than the pipe holds, the shell
  // would block in its write and never end.
  for (ssize_t got; (got = ::read(from_child[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Removes just the last newline: "1|a\n2|b\n" becomes "1|a\n2|b".
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

} // namespace morvane::test_support
