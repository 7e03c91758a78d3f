#include "system/python_runner.hpp"
#include "core/base64.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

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

Error python_start_error(std::string_view interpreter, std::string_view reason) {
  return Error(fmt::format("Failed to start Python process '{}': {}. Ensure Python 3 is installed and in PATH.",
                           interpreter, reason));
}

void emit_python_output(const shell::AppHandle& app, const std::string& call_id, std::string text) {
  (void)app.emit("cmd-output", nlohmann::json{{"call_id", call_id}, {"text", std::move(text)}});
}

// Removes the remote script folder of a cancelled run on a task of its own with a bounded wait: the caller is gone.
void remove_remote_folder_later(std::shared_ptr<workspace_executor::WorkspaceExecutor> executor, std::string folder) {
  const CancellationToken cleanup;
  Runtime::global().run_after(kRemoteCleanupLimit, [cleanup] { cleanup.cancel(); });
  Runtime::global().spawn([executor = std::move(executor), folder = std::move(folder),
                           cleanup](const CancellationToken&) { remove_remote_folder(*executor, folder, cleanup); },
                          SpawnOptions{.token = std::nullopt, .chat_id = std::nullopt, .name = "python-cleanup"});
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

Result<std::string> execute_python(const shell::AppHandle& app, const ExecutePythonArgs& args,
                                   const std::string& workspace_root,
                                   std::shared_ptr<workspace_executor::WorkspaceExecutor> executor,
                                   const CancellationToken& token) {
  auto code = MORVANE_TRY(prepare_code(args, token));
  const bool remote = executor->is_remote();
  // On this machine the interpreter is looked up and the folder checked here; on an SSH host python3 runs, in the
  // folder the executor confines to the remote working folder.
  std::string interpreter = "python3";
  std::optional<std::string> folder = args.cwd;
  if (!remote) {
    interpreter = MORVANE_TRY(find_python_executable(token));
    folder = args.cwd ? resolve_path(workspace_root, *args.cwd) : workspace_root;
    MORVANE_TRY(check_path_containment(workspace_root, *folder));
    std::error_code error;
    if (!std::filesystem::exists(*folder, error))
      return fail_text(fmt::format("Error: Target directory does not exist: {}", *folder));
  }
  MORVANE_TRY(refuse_dangerous(code));
  const std::uint64_t limit = args.timeout_secs.value_or(kPythonTimeoutSecs);
  const std::string call_id = args.call_id.value_or("unknown");

  // Here the script is the interpreter's argument; a command line to an SSH host is bounded, so there it goes
  // through a private folder, removed afterwards.
  workspace_executor::StreamCommand command{{}, {interpreter, "-u", "-c", script_of(code)}};
  std::optional<std::string> script_folder;
  if (remote) {
    script_folder = MORVANE_TRY(write_remote_script(*executor, command.argv.back(), token));
    command.argv = {interpreter, "-u", *script_folder + "/script.py"};
  }
  StreamedOutput output([app, call_id](std::string text) { emit_python_output(app, call_id, std::move(text)); },
                        kPythonOutputCap);
  Result<workspace_executor::StreamedRun> ran = fail_text("");
  try {
    ran = executor->run_streamed(command, folder, limit_duration(limit), output.sink(), token);
  } catch (const Cancelled&) {
    if (script_folder)
      remove_remote_folder_later(executor, *script_folder);
    throw;
  }
  if (script_folder)
    remove_remote_folder(*executor, *script_folder, token);
  if (!ran) {
    if (ran.error().kind == ErrorKind::not_started)
      return tl::unexpected(python_start_error(interpreter, ran.error().message));
    if (!remote)
      return fail_text(fmt::format("Failed to wait for Python process: {}", ran.error().message));
    return tl::unexpected(ran.error());
  }
  switch (ran->end) {
  case workspace_executor::StreamEnd::stopped:
    return output.out + std::string(kPythonTruncationNote);
  case workspace_executor::StreamEnd::timed_out:
    return fail_text(timeout_text(limit));
  case workspace_executor::StreamEnd::exited:
    break;
  }
  return python_result(ran->exit_code, output.out, output.err);
}

} // namespace morvane::commands::system
