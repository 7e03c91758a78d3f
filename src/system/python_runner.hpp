#pragma once

// The Python runner: runs a Python 3 script for the model (the call's code or a saved script, optionally saved under
// a new name first) with one fixed line of standard-library imports in front of it. Output streams to the interface
// as "cmd-output" events while the script runs; the answer is the output, or an error text with a hint for the
// common failures. One body runs on this machine in the workspace folder, the other on the SSH host of a remote
// workspace through its executor.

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
class WorkspaceExecutor;
struct ExecResult;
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
// Standard output past this many bytes ends a local run; a remote run's output is cut to it.
inline constexpr std::size_t kPythonOutputCap = 100'000;
inline constexpr std::string_view kPythonTruncationNote =
    "\n\n[Output truncated at 100K characters. Use print() more selectively or write to a file.]";

// "python3" when `python3 --version` succeeds, else "python" when `python --version` succeeds and says "Python 3",
// else the text asking to install Python 3.
Result<std::string> find_python_executable(const CancellationToken& token = never_cancelled());

// "Failed to start Python process '{interpreter}': {system error}. Ensure Python 3 is installed and in PATH."
Error python_start_error(std::string_view interpreter, int error);

// Where the name after the first "No module named '" starts in `stderr_text`.
std::optional<std::size_t> find_no_module_named(std::string_view stderr_text);
// The position of the first `quote` at or after `from`.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t from, char quote = '\'');
// The name in the first `No module named "..."` (the double-quoted form).
std::optional<std::string> extract_missing_module_name(std::string_view stderr_text);

// Sends `text` as one "cmd-output" event of `call_id`.
void emit_python_output(const shell::AppHandle& app, const std::string& call_id, std::string text);

// Runs the script on this machine in `cwd` (inside `workspace_root`; the root when absent), with standard input
// from /dev/null, as the leader of a process group that the output cap, the time limit and a cancelled `token` end
// whole. Throws `Cancelled` when `token` is cancelled.
Result<std::string> execute_python(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                   const std::string& workspace_root,
                                   const CancellationToken& token = never_cancelled());

// Runs the script on the SSH host of `executor` with `python3 -u`, in `cwd` as given. The script goes to a private
// folder made by `mktemp -d` (written in base64 pieces, so no command line grows with the script) that is removed
// afterwards, after a time-out and a cancellation too. Throws `Cancelled` when `token` is cancelled.
Result<std::string> execute_python_remote(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                          std::shared_ptr<workspace_executor::WorkspaceExecutor> executor,
                                          const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
