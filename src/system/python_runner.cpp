/*
 * Runs Python code given in the call or saved under a name, and turns the outcome into one text or
 * an error. `execute_python` drives the steps: it obtains the code, the interpreter and the
 * folder, refuses listed patterns, runs the script behind an import prelude and then decides by
 * how the run ended. Output goes to the app under the call's id while it is also collected for the
 * answer. For a failed run, the search helpers pull the missing module's name out of stderr.
 */
#include "system/python_runner.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/app_handle.hpp"
#include "system/command_safety.hpp"
#include "system/command_stream.hpp"
#include "system/saved_python.hpp"
#include "tools/command_output.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

const std::string_view DANGEROUS_PYTHON_PATTERNS[10] = {
    "os.system('rm -rf",
    "os.system(\"rm -rf",
    "subprocess.call(['rm', '-rf",
    "shutil.rmtree('/",
    "shutil.rmtree(\"/",
    "os.remove('/",
    "os.remove(\"/",
    "__import__('os').system('rm -rf",
    "fork bomb",
    "while True: os.fork()",
};

namespace {

std::string timeout_text(std::uint64_t limit) {
  return fmt::format("Python execution timed out after {} seconds. If running compute-heavy code, consider "
                     "increasing timeout_secs.",
                     limit);
}

// Beyond a century the limit is no limit (and the clock arithmetic must not overflow).
std::chrono::seconds limit_duration(std::uint64_t limit) {
  // The minimum is taken while the value is still unsigned, since a huge limit could turn negative
  // in the signed duration. The cap is 100 * 365 * 86,400 seconds.
  return std::chrono::seconds(std::min<std::uint64_t>(limit, 3'153'600'000ULL));
}

// Tries the single-quoted form first, then the double-quoted one, also when the single quote is
// never closed. The name falls back to "unknown", so the error text can always be built.
std::string missing_module(std::string_view stderr_text) {
  if (auto start = find_no_module_named(stderr_text)) {
    if (auto end = find_closing_quote(stderr_text, *start))
      return std::string(stderr_text.substr(*start, *end - *start));
  }
  return extract_missing_module_name(stderr_text).value_or("unknown");
}

// The answer of a finished run, from its exit code and the collected streams.
Result<std::string> python_result(std::int32_t exit_code, std::string_view stdout_text, std::string_view stderr_text) {
  // The exit code alone decides success: warnings on stderr do not make a run fail but are
  // appended under their own heading.
  if (exit_code == 0) {
    std::string text(trim_ascii_space(stdout_text));
    if (!stderr_text.empty()) {
      if (!text.empty())
        text += "\n\n";
      text += "[STDERR]:\n";
      text += trim_ascii_space(stderr_text);
    }
    if (text.empty())
      return std::string("Success (no output)");
    return text;
  }
  const std::string_view err = trim_ascii_space(stderr_text);
  const std::string_view out = trim_ascii_space(stdout_text);
  // The words are looked for anywhere in stderr and the first match decides, so the order of these
  // tests matters: a text naming both SyntaxError and IndentationError is reported as a syntax
  // error.
  if (err.find("ModuleNotFoundError: No module named") != std::string_view::npos) {
    const std::string module = missing_module(err);
    return fail_text(fmt::format(
        "Python Error: ModuleNotFoundError: No module named '{}'\n\nTo install: pip3 install {}\n\nFull stderr:\n{}",
        module, module, err));
  }
  if (err.find("SyntaxError") != std::string_view::npos)
    return fail_text(fmt::format("Python SyntaxError (exit code {}):\n{}\n\nStdout:\n{}", exit_code, err, out));
  if (err.find("IndentationError") != std::string_view::npos)
    return fail_text(
        fmt::format("Python IndentationError (exit code {}):\n{}\n\nCheck for inconsistent use of tabs and spaces.",
                    exit_code, err));
  return fail_text(fmt::format("Python Error (exit code {}):\n{}\n\nStdout:\n{}", exit_code, err, out));
}

// The code to run: the call's own, else the saved script of that name. Saved under `save_as` when asked, before
// any refusal, so a refused script is still kept.
Result<std::string> prepare_code(const ExecutePythonArgs& args, const CancellationToken& token) {
  std::string code;
  // The call's own code wins when both are given, and the saved name is then not looked up. An
  // empty string counts as given, because only the optional is tested.
  if (args.code) {
    code = *args.code;
  } else if (args.saved_python_name) {
    // Two outcomes are kept apart: a failed read is passed on as its own error, while a read
    // without a result means that no script has this name.
    auto saved = MORVANE_TRY(read_saved_python_code(*args.saved_python_name, token));
    if (!saved)
      return fail_text(fmt::format("Saved Python '{}' not found in database.", *args.saved_python_name));
    code = std::move(*saved);
  } else {
    return fail_text("Either 'code' or 'saved_python_name' must be provided.");
  }
  // This also applies to code loaded by name, so a saved script can be copied under a second name.
  // A failed save ends the call before anything runs.
  if (args.save_as) {
    MORVANE_TRY(save_python_code(*args.save_as, std::nullopt, code, token));
  }
  return code;
}

// A pattern counts anywhere in the code, comments and string literals included: a line `# fork
// bomb` is refused. The prelude is not searched, as it is added later.
Result<void> refuse_dangerous(std::string_view code) {
  for (const auto pattern : DANGEROUS_PYTHON_PATTERNS) {
    if (code.find(pattern) != std::string_view::npos)
      return fail_text(fmt::format(
          "Blocked: Code contains a dangerous pattern: '{}'. This tool does not allow destructive operations.",
          pattern));
  }
  return {};
}

// The newline keeps the first line of the code from joining the prelude's last one. Line numbers
// in a traceback count the prelude's lines too.
std::string script_of(std::string_view code) {
  std::string script(PYTHON_IMPORT_PRELUDE);
  script += '\n';
  script += code;
  return script;
}

Error python_start_error(std::string_view interpreter, std::string_view reason) {
  return Error(fmt::format("Failed to start Python process '{}': {}. Ensure Python 3 is installed and in PATH.",
                           interpreter, reason));
}

} // namespace

// Gives the index just past the opening quote, where the name begins: 17 when the text starts with
// the marker.
std::optional<std::size_t> find_no_module_named(std::string_view stderr_text) {
  constexpr std::string_view marker = "No module named '";
  const auto at = stderr_text.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  return at + marker.size();
}

// The index counts from the start of `text`, not from `from`, so callers get the name's length as
// end minus start.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t from, char quote) {
  const auto at = text.find(quote, from);
  if (at == std::string_view::npos)
    return std::nullopt;
  return at;
}

// The counterpart for double quotes; it returns the name itself, and nothing when the closing
// quote is missing.
std::optional<std::string> extract_missing_module_name(std::string_view stderr_text) {
  constexpr std::string_view marker = "No module named \"";
  const auto at = stderr_text.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  const auto start = at + marker.size();
  const auto end = find_closing_quote(stderr_text, start, '"');
  if (!end)
    return std::nullopt;
  return std::string(stderr_text.substr(start, *end - start));
}

Result<std::string> execute_python(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                   std::shared_ptr<workspace_executor::WorkspacePrograms> executor,
                                   const CancellationToken& token) {
  auto code = MORVANE_TRY(prepare_code(args, token));
  const std::string interpreter = MORVANE_TRY(executor->python_interpreter(token));
  const std::optional<std::string> folder = MORVANE_TRY(executor->command_folder(args.cwd));
  // Must stay ahead of `run_script`. Coming after the lookups, it lets a missing interpreter or a
  // bad folder be reported before a refused pattern.
  MORVANE_TRY(refuse_dangerous(code));
  const std::uint64_t limit = args.timeout_secs.value_or(kPythonTimeoutSecs);
  const std::string call_id = args.call_id.value_or("unknown");

  // The callback holds its own copies of the app handle and the call id, so it does not depend on
  // `args`.
  StreamedOutput output(
      [app, call_id](std::string text) { tool_executor::emit_command_output(app, call_id, std::move(text)); },
      kPythonOutputCap);
  // -u turns off Python's output buffering, so prints reach the sink while the script is still
  // running.
  auto ran =
      executor->run_script({interpreter, "-u"}, script_of(code), folder, limit_duration(limit), output.sink(), token);
  // Only a failure to start gets the hint about installing Python; other errors go back unchanged.
  if (!ran) {
    if (ran.error().kind == ErrorKind::not_started)
      return tl::unexpected(python_start_error(interpreter, ran.error().message));
    return tl::unexpected(ran.error());
  }
  switch (ran->end) {
  case workspace_executor::StreamEnd::stopped:
    // A stopped run is answered as a success with the stdout collected so far and a note; its exit
    // code and stderr are not consulted.
    return output.out + std::string(kPythonTruncationNote);
  case workspace_executor::StreamEnd::timed_out:
    // The message names the limit as requested, not the capped one, and leaves out the output
    // collected so far.
    return fail_text(timeout_text(limit));
  case workspace_executor::StreamEnd::exited:
    break;
  }
  // Reached only when the script ended by itself, so the exit code is the script's own.
  return python_result(ran->exit_code, output.out, output.err);
}

} // namespace morvane::commands::system
