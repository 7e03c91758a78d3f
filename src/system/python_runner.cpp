#include "system/python_runner.hpp"
#include "core/base64.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/app_handle.hpp"
#include "system/command_safety.hpp"
#include "system/command_stream.hpp"
#include "system/saved_python.hpp"
#include "workspace/child_process.hpp"
#include "workspace/executor.hpp"
#include "workspace/known_hosts.hpp"
#include "workspace/remote_text.hpp"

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

using workspace_executor::ExecResult;

// Base64 text per remote command: far below the 128 KiB a single command line may hold on Linux, and a multiple of
// four, so each piece decodes on its own.
constexpr std::size_t kScriptPieceChars = 64 * 1024;
// How long the removal of a remote script folder may take when the run was cancelled.
constexpr auto kRemoteCleanupLimit = std::chrono::seconds(30);

std::string timeout_text(std::uint64_t limit) {
  return fmt::format("Python execution timed out after {} seconds. If running compute-heavy code, consider "
                     "increasing timeout_secs.",
                     limit);
}

// Beyond a century the limit is no limit (and the clock arithmetic must not overflow).
std::chrono::seconds limit_duration(std::uint64_t limit) {
  return std::chrono::seconds(std::min<std::uint64_t>(limit, 3'153'600'000ULL));
}

std::string missing_module(std::string_view stderr_text) {
  if (auto start = find_no_module_named(stderr_text)) {
    if (auto end = find_closing_quote(stderr_text, *start))
      return std::string(stderr_text.substr(*start, *end - *start));
  }
  return extract_missing_module_name(stderr_text).value_or("unknown");
}

// The answer of a finished run, from its exit code and the collected streams.
Result<std::string> python_result(std::int32_t exit_code, std::string_view stdout_text, std::string_view stderr_text) {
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
  if (args.code) {
    code = *args.code;
  } else if (args.saved_python_name) {
    auto saved = MORVANE_TRY(read_saved_python_code(*args.saved_python_name, token));
    if (!saved)
      return fail_text(fmt::format("Saved Python '{}' not found in database.", *args.saved_python_name));
    code = std::move(*saved);
  } else {
    return fail_text("Either 'code' or 'saved_python_name' must be provided.");
  }
  if (args.save_as) {
    MORVANE_TRY(save_python_code(*args.save_as, std::nullopt, code, token));
  }
  return code;
}

Result<void> refuse_dangerous(std::string_view code) {
  for (const auto pattern : DANGEROUS_PYTHON_PATTERNS) {
    if (code.find(pattern) != std::string_view::npos)
      return fail_text(fmt::format(
          "Blocked: Code contains a dangerous pattern: '{}'. This tool does not allow destructive operations.",
          pattern));
  }
  return {};
}

std::string script_of(std::string_view code) {
  std::string script(PYTHON_IMPORT_PRELUDE);
  script += '\n';
  script += code;
  return script;
}

// Appends `text` while `into` holds less than `cap` bytes, cut at a character boundary.
void append_until_cap(std::string& into, std::string_view text, std::size_t cap) {
  if (into.size() < cap)
    into.append(text.substr(0, utf8_floor(text, cap - into.size())));
}

// The local loop: output lines, the 200 ms batches of events, the cap, the process's end and the deadline.
Result<std::string> run_local(const shell::AppHandle& app, const std::string& interpreter, const std::string& folder,
                              const std::string& script, std::uint64_t limit, const std::string& call_id,
                              const CancellationToken& token) {
  workspace_executor::ProcessSpec spec;
  spec.argv = {interpreter, "-u", "-c", script};
  spec.cwd = folder;
  spec.own_process_group = true;
  auto child = ChildProcess::start(spec);
  if (!child)
    return tl::unexpected(python_start_error(interpreter, child.error()));

  OutputSources sources(*child, token, std::chrono::steady_clock::now() + limit_duration(limit));
  std::string stdout_text;
  std::string stderr_text;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty())
      emit_python_output(app, call_id, std::exchange(pending, {}));
  };
  // Standard error and the unsent text stop growing at the command tool's cap: a flood of either must not hold the
  // core's memory until the deadline.
  auto add_out = [&](const std::string& line) {
    stdout_text += line;
    stdout_text += '\n';
    append_until_cap(pending, line, kCollectedTextCap);
    append_until_cap(pending, "\n", kCollectedTextCap);
  };
  auto add_err = [&](const std::string& line) {
    append_until_cap(stderr_text, line, kCollectedTextCap);
    append_until_cap(stderr_text, "\n", kCollectedTextCap);
    append_until_cap(pending, fmt::format("[STDERR]: {}\n", line), kCollectedTextCap);
  };

  int status = 0;
  for (bool running = true; running;) {
    if (stdout_text.size() > kPythonOutputCap) {
      child->signal(SIGKILL);
      (void)child->wait(token);
      stdout_text += kPythonTruncationNote;
      flush();
      return stdout_text;
    }
    OutputEvent event = next_output_event(sources);
    switch (event.kind) {
    case OutputEvent::Kind::out_line:
      add_out(event.line);
      break;
    case OutputEvent::Kind::err_line:
      add_err(event.line);
      break;
    case OutputEvent::Kind::tick:
      flush();
      break;
    case OutputEvent::Kind::exited:
      if (event.error != 0)
        return fail_text(fmt::format("Failed to wait for Python process: {}", os_error_text(event.error)));
      status = event.status;
      running = false;
      break;
    case OutputEvent::Kind::deadline:
      child->signal(SIGKILL);
      (void)child->wait(token);
      flush();
      return fail_text(timeout_text(limit));
    case OutputEvent::Kind::stream_end:
      break;
    }
  }
  sources.drain();
  for (const auto& line : sources.remaining_lines(Stream::out))
    add_out(line);
  for (const auto& line : sources.remaining_lines(Stream::err))
    add_err(line);
  flush();
  return python_result(workspace_executor::exit_code_of(status), stdout_text, stderr_text);
}

// Removes the remote script folder; its outcome is of no interest.
void remove_remote_folder(workspace_executor::WorkspaceExecutor& executor, const std::string& folder,
                          const CancellationToken& token) {
  try {
    (void)executor.exec(fmt::format("rm -rf -- {}", workspace_executor::remote::shell_quote(folder)), std::nullopt, {},
                        token);
  } catch (const Cancelled&) {
  }
}

// Makes the private folder and writes the script into it as "script.py": the folder's path, or the executor's
// error text (or the shell's own, when a step failed on the host).
Result<std::string> write_remote_script(workspace_executor::WorkspaceExecutor& executor, const std::string& script,
                                        const CancellationToken& token) {
  const std::string encoded = morvane::base64_encode(script);
  auto piece = [&](std::size_t index) {
    return std::string_view(encoded).substr(index * kScriptPieceChars, kScriptPieceChars);
  };
  // The folder is made, named and filled with the first piece in one command; a failed write removes it again.
  const auto made = MORVANE_TRY(executor.exec(
      fmt::format("d=$(mktemp -d \"${{TMPDIR:-/tmp}}/morvane-py.XXXXXXXXXX\") || exit 1; printf '%s\\n' \"$d\"; "
                  "printf '%s' {} | base64 -d > \"$d/script.py\" || {{ rm -rf -- \"$d\"; exit 1; }}",
                  workspace_executor::remote::shell_quote(piece(0))),
      std::nullopt, {}, token));
  const std::string folder(trim_ascii_space(made.stdout));
  if (made.exit_code != 0 || !folder.starts_with('/') || folder.find('\n') != std::string::npos)
    return fail_text(fmt::format("Failed to write the script on the host: {}", trim_ascii_space(made.stderr)));
  const std::string file = workspace_executor::remote::shell_quote(folder + "/script.py");
  const std::size_t pieces = (encoded.size() + kScriptPieceChars - 1) / kScriptPieceChars;
  for (std::size_t i = 1; i < pieces; ++i) {
    auto written = executor.exec(
        fmt::format("printf '%s' {} | base64 -d >> {}", workspace_executor::remote::shell_quote(piece(i)), file),
        std::nullopt, {}, token);
    if (!written || written->exit_code != 0) {
      remove_remote_folder(executor, folder, token);
      if (!written)
        return tl::unexpected(written.error());
      return fail_text(fmt::format("Failed to write the script on the host: {}", trim_ascii_space(written->stderr)));
    }
  }
  return folder;
}

} // namespace

Result<std::string> find_python_executable(const CancellationToken& token) {
  auto version = [&](const char* program) -> std::optional<workspace_executor::CollectedOutput> {
    workspace_executor::ProcessSpec spec;
    spec.argv = {program, "--version"};
    auto output = workspace_executor::collect_output(spec, token);
    if (!output)
      return std::nullopt;
    return std::move(*output);
  };
  if (auto python3 = version("python3");
      python3 && WIFEXITED(python3->wait_status) && WEXITSTATUS(python3->wait_status) == 0)
    return std::string("python3");
  if (auto python = version("python");
      python && WIFEXITED(python->wait_status) && WEXITSTATUS(python->wait_status) == 0) {
    const std::string& said = python->out.empty() ? python->err : python->out;
    if (said.find("Python 3") != std::string::npos)
      return std::string("python");
  }
  return fail_text("Python 3 is not installed or not found in PATH. Please install Python 3 "
                   "(https://www.python.org/downloads/) and ensure it's in your system PATH.");
}

Error python_start_error(std::string_view interpreter, int error) {
  return Error(fmt::format("Failed to start Python process '{}': {}. Ensure Python 3 is installed and in PATH.",
                           interpreter, os_error_text(error)));
}

std::optional<std::size_t> find_no_module_named(std::string_view stderr_text) {
  constexpr std::string_view marker = "No module named '";
  const auto at = stderr_text.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  return at + marker.size();
}

std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t from, char quote) {
  const auto at = text.find(quote, from);
  if (at == std::string_view::npos)
    return std::nullopt;
  return at;
}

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

void emit_python_output(const shell::AppHandle& app, const std::string& call_id, std::string text) {
  (void)app.emit("cmd-output", nlohmann::json{{"call_id", call_id}, {"text", std::move(text)}});
}

Result<std::string> execute_python(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                   const std::string& workspace_root, const CancellationToken& token) {
  auto code = MORVANE_TRY(prepare_code(args, token));
  auto interpreter = MORVANE_TRY(find_python_executable(token));
  const std::string folder = args.cwd ? resolve_path(workspace_root, *args.cwd) : workspace_root;
  MORVANE_TRY(check_path_containment(workspace_root, folder));
  std::error_code error;
  if (!std::filesystem::exists(folder, error))
    return fail_text(fmt::format("Error: Target directory does not exist: {}", folder));
  MORVANE_TRY(refuse_dangerous(code));
  return run_local(app, interpreter, folder, script_of(code), args.timeout_secs.value_or(kPythonTimeoutSecs),
                   args.call_id.value_or("unknown"), token);
}

Result<std::string> execute_python_remote(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                          std::shared_ptr<workspace_executor::WorkspaceExecutor> executor,
                                          const CancellationToken& token) {
  auto code = MORVANE_TRY(prepare_code(args, token));
  MORVANE_TRY(refuse_dangerous(code));
  const std::uint64_t limit = args.timeout_secs.value_or(kPythonTimeoutSecs);
  const std::string call_id = args.call_id.value_or("unknown");

  auto folder = MORVANE_TRY(write_remote_script(*executor, script_of(code), token));

  // The run's own token ends at the limit; the caller's cancellation reaches it as well.
  const CancellationToken run_token = token.child();
  const CancellationToken timer =
      Runtime::global().run_after(limit_duration(limit), [run_token] { run_token.cancel(); });
  Result<ExecResult> ran = fail_text("");
  try {
    ran = executor->exec(
        fmt::format("python3 -u {}", workspace_executor::remote::shell_quote(folder + "/script.py")), args.cwd,
        [app, call_id](std::string piece) { emit_python_output(app, call_id, std::move(piece)); }, run_token);
  } catch (const Cancelled&) {
    timer.cancel();
    if (token.cancelled()) {
      // The caller is gone; the folder is still removed, on a task of its own with a bounded wait.
      const CancellationToken cleanup;
      Runtime::global().run_after(kRemoteCleanupLimit, [cleanup] { cleanup.cancel(); });
      Runtime::global().spawn([executor, path = folder,
                               cleanup](const CancellationToken&) { remove_remote_folder(*executor, path, cleanup); },
                              SpawnOptions{.token = std::nullopt, .chat_id = std::nullopt, .name = "python-cleanup"});
      throw;
    }
    remove_remote_folder(*executor, folder, token);
    return fail_text(timeout_text(limit));
  }
  timer.cancel();
  remove_remote_folder(*executor, folder, token);
  auto done = MORVANE_TRY(std::move(ran));
  std::string out = std::move(done.stdout);
  if (out.size() > kPythonOutputCap) {
    out.resize(utf8_floor(out, kPythonOutputCap));
    out += kPythonTruncationNote;
  }
  return python_result(done.exit_code, out, done.stderr);
}

} // namespace morvane::commands::system
