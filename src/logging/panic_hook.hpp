#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace morvane::logger {

// The process-wide fatal-error handler. Writes the entry "[{timestamp}] [PANIC] {description}\n" and one
// more line break to standard error, then appends the entry to panic.log in
// $XDG_STATE_HOME/com.calderwyn.velvet (default ~/.local/state/com.calderwyn.velvet), a fixed folder
// shared by every build of the application. Any thread, several at once; failures are ignored.
void panic_hook(const std::string& description);

// Makes panic_hook the handler of every fatal error, and also reports, in the same entry form:
// - an exception that escapes a thread no task wrapper guards (then the process aborts),
// - the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (then the signal's default action).
// Call first thing in main, on the main thread. The panic log's place and the time zone's offset are
// taken now for the signal reports, which may not read the environment.
void install_panic_hook();

// Runs the main thread's body and returns its exit code. A fatal error or any other exception escaping it
// is reported and ends the process with code 101 at once, without running static destructors: other
// threads may still be using those objects. Cancellation is a normal end, with code 0.
int run_main(const std::function<int()>& body, std::source_location started_at = std::source_location::current());

} // namespace morvane::logger
