#pragma once

// The Python runner: runs a Python 3 script for the model (the call's code or a saved script, optionally saved under
// a new name first) with one fixed line of standard-library imports in front of it. Output streams to the interface
// as "cmd-output" events while the script runs; the answer is the output, or an error text with a hint for the
// common failures. It runs through the workspace's executor: on this machine in the workspace folder, or on the SSH
// host of a remote workspace.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::workspace_executor {
class WorkspacePrograms;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

// The import line every script starts with (63 modules, 532 bytes with its line feed). An empty line follows it, so
// the code's first line is line 3 of the script.
inline constexpr std::string_view PYTHON_IMPORT_PRELUDE =
    "import os, sys, re, json, math, random, datetime, pathlib, collections, itertools, functools, pprint, "
    "subprocess, csv, statistics, typing, string, textwrap, difflib, hashlib, uuid, base64, shutil, glob, tempfile, "
    "platform, io, time, logging, copy, enum, decimal, fractions, html, urllib, struct, array, queue, threading, "
    "traceback, inspect, ast, operator, heapq, bisect, secrets, ipaddress, unicodedata, contextlib, dataclasses, "
    "argparse, configparser, sqlite3, xml, email, gzip, bz2, lzma, zipfile, tarfile, pickle, shelve, xmlrpc\n";

// Destructive substrings refused in the code (case-sensitive, in this order). A guard against accidents: the same
// deed spelt another way runs.
extern const std::string_view DANGEROUS_PYTHON_PATTERNS[10];

inline constexpr std::uint64_t kPythonTimeoutSecs = 120;
// Standard output past this many bytes stops a run.
inline constexpr std::size_t kPythonOutputCap = 100'000;
inline constexpr std::string_view kPythonTruncationNote =
    "\n\n[Output truncated at 100K characters. Use print() more selectively or write to a file.]";

// Where the name after the first "No module named '" starts in `stderr_text`.
std::optional<std::size_t> find_no_module_named(std::string_view stderr_text);
// The position of the first `quote` at or after `from`.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t from, char quote = '\'');
// The name in the first `No module named "..."` (the double-quoted form).
std::optional<std::string> extract_missing_module_name(std::string_view stderr_text);

// Runs the script through `executor` with the interpreter unbuffered and standard input empty, its output streamed
// as "cmd-output" events of the call id ("unknown" without one) every 200 ms, standard error's lines marked
// "[STDERR]: ". Standard output past `kPythonOutputCap` bytes stops the run, which answers the output so far with
// `kPythonTruncationNote`; so does the time limit, with its own text. The executor gives the interpreter and the
// folder for `cwd`, and delivers the script (`WorkspacePrograms::run_script`): on this machine as the interpreter's
// argument, leading a process group that the cap, the time limit and a cancelled `token` end whole; on an SSH host
// from a private folder made by `mktemp -d` (written in base64 pieces, so no command line grows with the script)
// that is removed afterwards, after a time-out and a cancellation too. Throws `Cancelled` when `token` is
// cancelled.
Result<std::string> execute_python(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                   std::shared_ptr<workspace_executor::WorkspacePrograms> executor,
                                   const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
