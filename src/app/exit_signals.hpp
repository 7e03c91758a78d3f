#pragma once

// The signals that ask a program to end (a logout, a service stop, Ctrl+C in a terminal) end it as its Quit does:
// the running answers are stopped and stored before the process goes.

#include "shell/app_handle.hpp"

namespace morvane::app {

// From here on SIGTERM, SIGINT and SIGHUP ask `app` to exit with status 0. The handler only writes a byte to a pipe
// that a thread of its own reads; it then gives the signal back its default, so a second one ends the program at
// once. Once per process.
void exit_on_signals(const shell::AppHandle& app);

} // namespace morvane::app
