#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace morvane {

// An unrecoverable failure raised by the code itself (a broken invariant, an absent required value).
// It ends the task or thread it happens in; on the main thread it ends the process. Raised only through
// `fatal`, so the report names the place in the source.
class FatalError : public std::exception {
public:
  FatalError(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  // "panicked at file:line:column:" then a line break and the message (no colon and break when empty).
  std::string description() const;

private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// The process-wide fatal-error handler receives a failure's description. The logging folder installs the
// real one; until then descriptions go to standard error.
using FatalHandler = void (*)(const std::string& description);
void set_fatal_handler(FatalHandler handler);
void report_fatal(const std::string& description);

// Describes whatever escaped a task or thread body: a FatalError by its own place, any other exception
// by the place where the task was started (the only place known for it).
std::string describe_escape(std::exception_ptr escaped, std::source_location started_at);

} // namespace morvane
