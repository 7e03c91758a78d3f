#pragma once

// Runs the application without a display, taking command calls as JSON lines on an input stream and
// writing answers, events and channel messages as JSON lines on an output stream. Every output line is
// whole (one writer, on a thread of its own, so a slow reader never holds up an emitter); lines from
// different calls interleave in the order they happen.
//
// Input lines:
//   call:  {"id": <any JSON>, "cmd": "<command name>", "args": <JSON value>}
//          "args" may be left out (an empty object); "bytes": "<base64>" in place of "args" makes a raw-bytes
//          payload; "window": "<label>" picks the calling window (default "main").
//   emit:  {"emit": "<name>", "payload": <JSON value>}
//          an event from the interface (of "window", default "main") to the core's listeners; no answer.
//   Blank lines are skipped.
//
// Output lines:
//   answer:  {"id": <the call's id>, "ok": <value>}  or  {"id": <the call's id>, "err": "<failure text>"}
//   event:   {"event": "<name>", "window": "<label>", "payload": <value>}   (one line per window reached)
//   channel: {"channel": "__CHANNEL__:<id>", "payload": <value>}
//            (the caller passes a channel reference "__CHANNEL__:<id>" in its args; messages sent on it)
//
// A line that is not a JSON object, or a call without a text "cmd", bad base64, both "args" and "bytes", or
// an unknown window answers {"id": <its id, or null when none can be read>, "err": "<reason>"}; the driver
// goes on with the next line.
//
// At the end of input the driver waits for every call to be answered, then runs the main window's close
// request (window-event handlers hear close_requested, then destroyed) and the exit path (exit-requested
// and exit run events, then the restart when one was asked for).

#include <iosfwd>

#include "core/error.hpp"
#include "shell/app.hpp"

namespace morvane::shell::headless {

// `app` must have been built with a HeadlessShell. Returns what `App::run` returns.
Result<int> run_headless_driver(App& app, std::istream& in, std::ostream& out);

// The program's form: reads the descriptor `in_fd` itself and does the restart `app` was asked for (build it with
// `restart_by_exec(false)`). At a restart every call taken so far gets its answer (a call still running after a few
// seconds an error saying the program restarted), and the input not yet taken is handed to the next run, which
// reads it before its own input: every input line gets exactly one answer across the restart.
Result<int> run_headless_driver(App& app, int in_fd, std::ostream& out);

} // namespace morvane::shell::headless
