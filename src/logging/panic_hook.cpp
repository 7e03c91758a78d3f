#include "logging/panic_hook.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"

namespace morvane::logger {

namespace {

constexpr const char* kPanicFolderName = "com.calderwyn.velvet";

std::optional<std::filesystem::path> panic_folder() {
  auto base = paths::state_home();
  if (!base)
    return std::nullopt;
  return *base / kPanicFolderName;
}

// Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Async-signal-safe.
void append_entry(const char* file, const char* entry, std::size_t size) {
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return;
  write_all(fd, entry, size);
  ::close(fd);
}

// ---- Fatal signals ----
// A signal handler may run while the interrupted thread holds the allocator's or stdio's locks, so it
// uses only what was prepared here at install time and the system calls open, write, close and mkdir.

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};

char g_signal_folder[PATH_MAX]; // empty: no panic log for signal reports
char g_signal_file[PATH_MAX];
// localtime is not async-signal-safe, so signal reports use the offset in force at install time; a
// daylight-saving change later in the run shifts their hour.
long g_utc_offset_seconds = 0;

class FixedText {
public:
  void add(const char* text) {
    while (*text && size_ < sizeof(buffer_))
      buffer_[size_++] = *text++;
  }
  void add_number(std::int64_t value, int width) {
    char digits[24];
    int count = 0;
    bool negative = value < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0 && count < 20);
    while (count < width && count < 20)
      digits[count++] = '0';
    if (negative)
      add("-");
    while (count > 0 && size_ < sizeof(buffer_))
      buffer_[size_++] = digits[--count];
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

private:
  char buffer_[512];
  std::size_t size_ = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library.
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  std::int64_t day_of_era = days - era * 146097;
  std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

// The same "%Y-%m-%dT%H:%M:%S.mmmZ" local-time form as time::local_timestamp.
void add_signal_timestamp(FixedText& text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + g_utc_offset_seconds;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t second_of_day = local - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  text.add_number(year, 4);
  text.add("-");
  text.add_number(month, 2);
  text.add("-");
  text.add_number(day, 2);
  text.add("T");
  text.add_number(second_of_day / 3600, 2);
  text.add(":");
  text.add_number(second_of_day / 60 % 60, 2);
  text.add(":");
  text.add_number(second_of_day % 60, 2);
  text.add(".");
  text.add_number(now.tv_nsec / 1000000, 3);
  text.add("Z");
}

// mkdir on every prefix of the prepared folder; failures are ignored like everywhere in panic reporting.
void make_signal_folder() {
  char path[PATH_MAX];
  std::size_t length = std::strlen(g_signal_folder);
  std::memcpy(path, g_signal_folder, length + 1);
  for (std::size_t i = 1; i < length; ++i) {
    if (path[i] != '/')
      continue;
    path[i] = '\0';
    ::mkdir(path, 0700);
    path[i] = '/';
  }
  ::mkdir(path, 0700);
}

void on_fatal_signal(int number) {
  int saved_errno = errno;
  const char* name = "unknown";
  for (const auto& fatal_signal : kFatalSignals) {
    if (fatal_signal.number == number)
      name = fatal_signal.name;
  }
  FixedText entry;
  entry.add("[");
  add_signal_timestamp(entry);
  entry.add("] [PANIC] fatal signal ");
  entry.add(name);
  entry.add("\n");
  write_all(STDERR_FILENO, entry.data(), entry.size());
  write_all(STDERR_FILENO, "\n", 1);
  if (g_signal_file[0] != '\0') {
    make_signal_folder();
    append_entry(g_signal_file, entry.data(), entry.size());
  }
  errno = saved_errno;
  // The handler was reset to the default action on entry; the signal is blocked until this handler
  // returns, then that default action ends the process (with a core dump where enabled).
  raise(number);
}

void prepare_signal_reports() {
  g_signal_folder[0] = '\0';
  g_signal_file[0] = '\0';
  if (auto folder = panic_folder()) {
    std::string folder_text = folder->string();
    std::string file_text = (*folder / "panic.log").string();
    if (file_text.size() < sizeof(g_signal_file)) {
      std::memcpy(g_signal_folder, folder_text.c_str(), folder_text.size() + 1);
      std::memcpy(g_signal_file, file_text.c_str(), file_text.size() + 1);
    }
  }

  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local))
    g_utc_offset_seconds = local.tm_gmtoff;

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const auto& fatal_signal : kFatalSignals)
    sigaction(fatal_signal.number, &action, nullptr);
}

// ---- Exceptions that escape unguarded threads ----

std::string describe_unplaced(std::exception_ptr escaped) {
  if (!escaped)
    return "panicked at an unknown place:\nterminate called without an active exception";
  try {
    std::rethrow_exception(escaped);
  } catch (const FatalError& error) {
    return error.description();
  } catch (const std::exception& error) {
    return fmt::format("panicked at an unknown place:\n{}", error.what());
  } catch (...) {
    return "panicked at an unknown place:\nunknown exception";
  }
}

[[noreturn]] void on_terminate() {
  try {
    panic_hook(describe_unplaced(std::current_exception()));
  } catch (...) {
    // Out of memory while reporting: abort all the same.
  }
  // Already reported: the abort below must not be reported again as a signal.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

} // namespace

void panic_hook(const std::string& description) {
  std::string entry = fmt::format("[{}] [PANIC] {}\n", time::local_timestamp(), description);
  std::string shown = entry + "\n";
  write_all(STDERR_FILENO, shown.data(), shown.size());
  auto folder = panic_folder();
  if (!folder)
    return;
  paths::create_private_folder(*folder);
  append_entry((*folder / "panic.log").c_str(), entry.data(), entry.size());
}

void install_panic_hook() {
  set_fatal_handler(&panic_hook);
  std::set_terminate(&on_terminate);
  prepare_signal_reports();
}

int run_main(const std::function<int()>& body, std::source_location started_at) {
  int code = 0;
  auto failure =
      run_guarded([&](const CancellationToken&) { code = body(); }, CancellationToken{}, std::nullopt, started_at);
  if (!failure)
    return code;
  std::fflush(nullptr);
  std::_Exit(101);
}

} // namespace morvane::logger
