#pragma once

#include <cstdio>

#include "shell/app_handle.hpp"

namespace morvane::app {

// Starts the process's logger the first time it is called (lines to `console`, to morvane.log in the
// application's log folder, and as "log://log" events) and sends the events to the windows of `app` from now on.
// Later calls only move the events to their application: a process runs one set-up, tests run several.
void start_logger(const shell::AppHandle& app, std::FILE* console);

// Stops sending log events to `app` when they still go there (its windows are gone); lines still reach the
// console and the log file.
void stop_log_events(const shell::AppHandle& app);

} // namespace morvane::app
