#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/paths.hpp"
#include "logging/log.hpp"
#include "json/record.hpp"

namespace morvane::logger {

// "log://log": one line of the log, with the chat whose task wrote it (null outside a chat's task) and its level.
struct LogLine {
  static constexpr std::string_view event_name = "log://log";
  std::optional<std::string> chat_id;
  int level = 0;
  std::string message;

  static constexpr std::string_view json_name = "LogLine";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chat_id", &LogLine::chat_id), field("level", &LogLine::level),
                      field("message", &LogLine::message)};
  }
};

// Sends a line to every window of the interface as its event. The window shell provides it; it must only queue the
// event, never block.
using EventEmitter = std::function<void(const LogLine& line)>;

struct InitOptions {
  // Empty: lines reach no interface.
  EventEmitter emit;
  // The folder of morvane.log, made with its parents when missing. nullopt: no log file.
  std::optional<std::filesystem::path> log_folder = paths::log_folder();
  // Where each line is echoed. The headless shell speaks its protocol on standard output and passes stderr.
  std::FILE* console = stdout;
};

// The sink behind the facade. Each line goes, whole, to the console, to morvane.log and as the event
// "log://log", tagged with the chat of the current task when there is one. Output failures are ignored:
// logging never fails the operation that logs.
class ChatAwareLogger final : public Sink {
public:
  explicit ChatAwareLogger(InitOptions options);
  ~ChatAwareLogger() override;
  ChatAwareLogger(const ChatAwareLogger&) = delete;
  ChatAwareLogger& operator=(const ChatAwareLogger&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  // Lines are written through as they come, so there is nothing to push.
  void flush() override;

private:
  EventEmitter emit_;
  std::FILE* console_;
  std::mutex file_mutex_;
  int file_ = -1; // set in the constructor only; -1 when there is no log file
};

// Starts the process's logger: registers a ChatAwareLogger with the facade and sets the level limit to
// information. Called once, by set-up; a second call is the fatal error "Failed to set ChatAwareLogger".
void init(InitOptions options = {});

} // namespace morvane::logger
