#include "system/execute_command.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/app_handle.hpp"
#include "storage/command_audit.hpp"
#include "system/command_safety.hpp"
#include "workspace/login_shell.hpp"
#include "workspace/path_checks.hpp"
#include "workspace/remote_router.hpp"

namespace morvane::commands::system {

namespace {

using workspace_executor::ExecResult;

constexpr std::string_view kCancelledWarning = "Warning: Command execution cancelled manually by user";

// How a wait for a run's task ended.
enum class Ending { finished, cancelled, failed, timed_out };

template <class T> struct Awaited {
  Ending ending = Ending::timed_out;
  std::optional<T> value;
  std::string fault;
};

// Runs `work` as a task of its own whose token is a child of `token`, registered in `running_tools` under
// `register_as` (when given) while the caller waits for it, at most `limit_secs`. A task still running at the limit
// is cancelled and waited for, so a local command ends there with everything it started.
template <class T>
Awaited<T> run_as_task(std::function<T(const CancellationToken&)> work, const std::optional<std::string>& register_as,
                       std::uint64_t limit_secs, providers::AbortHandles& running_tools,
                       const CancellationToken& token) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::optional<std::string> fault;
  };
  auto slot = std::make_shared<Slot>();
  const CancellationToken task_token = token.child();
  TaskHandle task = Runtime::global().spawn(
      [slot, work = std::move(work)](const CancellationToken& task_token) {
        try {
          T value = work(task_token);
          std::lock_guard lock(slot->mutex);
          slot->value = std::move(value);
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& fault) {
          std::lock_guard lock(slot->mutex);
          slot->fault = fault.what();
        }
      },
      SpawnOptions{.token = task_token, .chat_id = std::nullopt, .name = "command"});
  if (register_as)
    running_tools.replace(*register_as, task_token);
  // Beyond a century the limit is no limit (and the clock arithmetic must not overflow).
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 3'153'600'000ULL));
  const bool finished = task.wait_for(limit);
  if (!finished) {
    task_token.cancel();
    task.wait();
  }
  if (register_as)
    running_tools.remove(*register_as, task_token);
  if (token.cancelled())
    throw Cancelled();

  Awaited<T> awaited;
  if (!finished)
    return awaited;
  std::lock_guard lock(slot->mutex);
  if (slot->value) {
    awaited.ending = Ending::finished;
    awaited.value = std::move(slot->value);
  } else if (slot->fault) {
    awaited.ending = Ending::failed;
    awaited.fault = *slot->fault;
  } else {
    awaited.ending = Ending::cancelled;
  }
  return awaited;
}

Error cancelled_text(const PartialOutput& partial) {
  const std::string text = partial.text();
  const std::string_view shown = trim_ascii_space(text);
  if (shown.empty())
    return Error(std::string(kCancelledWarning));
  return Error(fmt::format("{}\n\n{}", shown, kCancelledWarning));
}

void emit_output(const shell::AppHandle& app, const std::string& stream_id, std::string text) {
  app.emit("cmd-output", nlohmann::json{{"call_id", stream_id}, {"text", std::move(text)}});
}

std::int64_t unix_seconds() {
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
}

Result<std::string> run_local(const ExecuteCommandArgs& args, const std::string& workspace_path,
                              const std::string& stream_id, const shell::AppHandle& app,
                              providers::AbortHandles& running_tools, const CancellationToken& token) {
  const std::string folder = args.cwd ? resolve_path(workspace_path, *args.cwd) : workspace_path;
  MORVANE_TRY(check_path_containment(workspace_path, folder));
  std::error_code error;
  if (!std::filesystem::exists(folder, error))
    return fail_text(fmt::format("Error: Target directory does not exist: {}", folder));
  MORVANE_TRY(validate_command_safety(args.command));
  MORVANE_TRY(validate_command_paths(args.command, workspace_path));

  workspace_executor::ProcessSpec spec;
  spec.argv = workspace_executor::login_shell_argv(rewrite_recursive_grep(args.command));
  spec.cwd = folder;
  spec.own_process_group = true;

  auto partial = std::make_shared<PartialOutput>();
  std::function<Result<std::string>(const CancellationToken&)> work = [spec, partial, app,
                                                                       stream_id](const CancellationToken& task_token) {
    return run_local_command_task(
        spec, [&](std::string text) { emit_output(app, stream_id, std::move(text)); }, *partial, task_token);
  };
  const std::uint64_t limit = args.timeout_secs.value_or(kLocalCommandTimeoutSecs);
  auto awaited = run_as_task(std::move(work), args.call_id, limit, running_tools, token);
  switch (awaited.ending) {
  case Ending::finished:
    return std::move(*awaited.value);
  case Ending::cancelled:
    return tl::unexpected(cancelled_text(*partial));
  case Ending::failed:
    return fail_text(fmt::format("Task failed: {}", awaited.fault));
  case Ending::timed_out:
    break;
  }
  return fail_text(
      fmt::format("Command timed out after {} seconds; it was stopped with every process it started.", limit));
}

Result<std::string> answer_of(const ExecResult& result) {
  std::string output(trim_ascii_space(result.stdout));
  if (!result.stderr.empty()) {
    if (!output.empty())
      output += "\n\n";
    output += "[STDERR]:\n";
    output += result.stderr;
  }
  if (result.exit_code != 0)
    return fail_text(fmt::format("Command Failed (Code {}):\nStdout: {}\nStderr: {}", result.exit_code, result.stdout,
                                 result.stderr));
  if (output.empty())
    return std::string("Success (no output)");
  return output;
}

Result<std::string> run_remote(const ExecuteCommandArgs& args, const std::string& workspace_path,
                               const std::string& stream_id,
                               std::shared_ptr<workspace_executor::WorkspaceExecutor> executor,
                               const shell::AppHandle& app, providers::AbortHandles& running_tools,
                               const CancellationToken& token) {
  MORVANE_TRY(validate_command_safety(args.command));
  auto profile = remote_router::remote_profile_for_path(app, workspace_path);
  const std::optional<workspace_executor::RemoteProfile> found =
      profile && *profile ? std::optional(**profile) : std::nullopt;
  if (found && found->working_dir) {
    MORVANE_TRY(remote_router::validate_command_paths(*found->working_dir, args.command));
  }

  database::RemoteCommandAudit audit;
  audit.workspace_id = found ? found->id : 0;
  audit.command = args.command;
  audit.cwd = args.cwd;
  audit.started_at = unix_seconds();

  auto partial = std::make_shared<PartialOutput>();
  std::function<Result<ExecResult>(const CancellationToken&)> work =
      [executor, command = args.command, cwd = args.cwd, partial, app, stream_id](const CancellationToken& task_token) {
        return executor->exec(
            command, cwd, [&](std::string piece) { emit_command_output(app, stream_id, *partial, std::move(piece)); },
            task_token);
      };
  const std::uint64_t limit = args.timeout_secs.value_or(kRemoteCommandTimeoutSecs);
  // Always registered, under "unknown" without a call id: a later run without one replaces that entry.
  auto awaited = run_as_task(std::move(work), std::optional(stream_id), limit, running_tools, token);

  if (awaited.ending == Ending::finished && *awaited.value)
    audit.exit_code = (*awaited.value)->exit_code;
  audit.duration_ms = (unix_seconds() - audit.started_at) * 1000;
  (void)database::insert_remote_command_audit(audit);

  switch (awaited.ending) {
  case Ending::finished:
    return answer_of(MORVANE_TRY(std::move(*awaited.value)));
  case Ending::cancelled:
    return tl::unexpected(cancelled_text(*partial));
  case Ending::failed:
    return fail_text(fmt::format("Task failed: {}", awaited.fault));
  case Ending::timed_out:
    break;
  }
  return fail_text(fmt::format("Command timed out after {} seconds. The remote process may still be running — use "
                               "`timeout` wrapper or check with `ps aux | grep <process>`.",
                               limit));
}

} // namespace

std::string rewrite_recursive_grep(std::string_view command) {
  const std::string_view trimmed = trim_ascii_space(command);
  const bool grep = trimmed.starts_with("grep ") || command.find("| grep ") != std::string_view::npos;
  const bool recursive = command.find("-r") != std::string_view::npos || command.find("-R") != std::string_view::npos;
  if (!grep || !recursive || command.find("--exclude-dir") != std::string_view::npos)
    return std::string(command);
  const std::string replacement = fmt::format("grep --exclude-dir={} ", kGrepExcludedFolders);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = command.find("grep ", from)) != std::string_view::npos; from = at + 5) {
    out.append(command.substr(from, at - from));
    out += replacement;
  }
  out.append(command.substr(from));
  return out;
}

void emit_command_output(const shell::AppHandle& app, const std::string& stream_id, PartialOutput& partial,
                         std::string piece) {
  partial.append(piece);
  emit_output(app, stream_id, std::move(piece));
}

Result<std::string> execute_command(const ExecuteCommandArgs& args, const std::string& workspace_path,
                                    std::shared_ptr<workspace_executor::WorkspaceExecutor> executor,
                                    const shell::AppHandle& app, providers::AbortHandles& running_tools,
                                    const CancellationToken& token) {
  const std::string stream_id = args.call_id.value_or("unknown");
  if (executor->is_remote())
    return run_remote(args, workspace_path, stream_id, std::move(executor), app, running_tools, token);
  return run_local(args, workspace_path, stream_id, app, running_tools, token);
}

} // namespace morvane::commands::system
