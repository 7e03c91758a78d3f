#include "logging/chat_aware_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/task_local.hpp"
#include "core/time.hpp"

namespace morvane::logger {

namespace {
constexpr Level kLevelLimit = Level::Info;

void write_all(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}
} // namespace

ChatAwareLogger::ChatAwareLogger(InitOptions options) : emit_(std::move(options.emit)), console_(options.console) {
  if (!options.log_folder)
    return;
  paths::create_private_folder(*options.log_folder);
  // Not secret: the usual 0666 less the umask. O_APPEND keeps every line at the end even if another
  // process appends to the same file.
  auto file = *options.log_folder / "morvane.log";
  file_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

ChatAwareLogger::~ChatAwareLogger() {
  if (file_ >= 0)
    ::close(file_);
}

bool ChatAwareLogger::enabled(Level level, std::string_view) const {
  return level_enabled(level);
}

void ChatAwareLogger::log(const Record& record) {
  auto chat_id = CURRENT_CHAT_ID.get();
  std::string timestamp = time::local_timestamp();
  std::string line =
      chat_id ? fmt::format("[{}][{}][{}] [chat:{}] {}\n", timestamp, level_name(record.level), record.target, *chat_id,
                            record.message)
              : fmt::format("[{}][{}][{}] {}\n", timestamp, level_name(record.level), record.target, record.message);

  if (console_) {
    // One locking of the stream per line, so lines of different threads never mix.
    flockfile(console_);
    fwrite_unlocked(line.data(), 1, line.size(), console_);
    fflush_unlocked(console_);
    funlockfile(console_);
  }

  if (file_ >= 0) {
    std::lock_guard lock(file_mutex_);
    write_all(file_, line);
  }

  if (emit_) {
    try {
      emit_(LogLine{std::move(chat_id), static_cast<int>(record.level), std::string(record.message)});
    } catch (...) {
      // A lost event must not fail the operation that logged.
    }
  }
}

void ChatAwareLogger::flush() {
  if (file_ < 0)
    return;
  std::lock_guard lock(file_mutex_);
}

void init(InitOptions options) {
  if (!set_sink(std::make_unique<ChatAwareLogger>(std::move(options))))
    fatal("Failed to set ChatAwareLogger");
  set_max_level(kLevelLimit);
}

} // namespace morvane::logger
