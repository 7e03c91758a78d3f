/*
 * Runs one command line and turns its outcome into a text. execute_command first puts the folder,
 * the command and its paths through their checks, then run_as_task carries out the streaming run
 * as a task while the caller waits. Output passes through a shared StreamedOutput, which feeds the
 * live events and the final answer, and a PartialOutput supplies the text for a cancelled run. The
 * way the wait ended chooses the answer, after the run has been handed to the audit.
 */
#include "system/execute_command.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/app_handle.hpp"
#include "system/command_safety.hpp"
#include "tools/command_output.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::string_view kCancelledWarning = "Warning: Command execution cancelled manually by user";

// How a wait for a run's task ended.
enum class Ending { finished, cancelled, failed, timed_out };

template <class T> struct Awaited {
  // Starts as timed_out, so run_as_task can return an untouched Awaited for a task that overran
  // its limit.
  Ending ending = Ending::timed_out;
  // Filled only together with Ending::finished; fault goes only with Ending::failed.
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
  // The task's lambda holds its own share of the slot, so the slot lives until both sides have let
  // go of it.
  auto slot = std::make_shared<Slot>();
  const CancellationToken task_token = token.child();
  TaskHandle task = Runtime::global().spawn(
      [slot, work = std::move(work)](const CancellationToken& task_token) {
        try {
          T value = work(task_token);
          std::lock_guard lock(slot->mutex);
          slot->value = std::move(value);
        } catch (const Cancelled&) {
          // Passed on unrecorded: a slot with neither value nor fault is what the caller reads
          // below as Ending::cancelled.
          throw;
        } catch (const std::exception& fault) {
          std::lock_guard lock(slot->mutex);
          slot->fault = fault.what();
        }
      },
      SpawnOptions{.token = task_token, .chat_id = std::nullopt, .name = "command"});
  // The map gets task_token rather than token, so an abort through it ends the task while the
  // caller goes on to build the cancellation text.
  if (register_as)
    running_tools.replace(*register_as, task_token);
  // Beyond a century the limit is no limit (and the clock arithmetic must not overflow).
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 3'153'600'000ULL));
  const bool finished = task.wait_for(limit);
  if (!finished) {
    // The cancel has to precede the second wait, which has no limit of its own; a command that
    // never exits would otherwise hold the caller here.
    task_token.cancel();
    task.wait();
  }
  if (register_as)
    running_tools.remove(*register_as, task_token);
  // Tested before the slot is read, so a cancelled caller gets the exception even when the task
  // has stored a value.
  if (token.cancelled())
    throw Cancelled();

  Awaited<T> awaited;
  // A value stored during the second wait is ignored: once the limit has passed, the ending stays
  // timed_out.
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
  // A view into text, which must therefore outlive the format call below.
  const std::string_view shown = trim_ascii_space(text);
  if (shown.empty())
    return Error(std::string(kCancelledWarning));
  return Error(fmt::format("{}\n\n{}", shown, kCancelledWarning));
}

// The -1 that std::time returns on failure, like any time before 1970, becomes 0.
std::int64_t unix_seconds() {
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
}

// A stopped run is answered before its exit code is looked at: a success text with the marker at
// its end and without stderr. A non-zero exit gives a failure with both streams untrimmed. For
// exit code 0, out "ok\n" and err "note" give "ok", a blank line, the debug heading and "note".
Result<std::string> answer_of(const StreamedOutput& output, const workspace_executor::StreamedRun& run) {
  if (run.end == workspace_executor::StreamEnd::stopped)
    return output.out + std::string(kOutputCapMarker);
  if (run.exit_code != 0)
    return fail_text(
        fmt::format("Command Failed (Code {}):\nStdout: {}\nStderr: {}", run.exit_code, output.out, output.err));
  std::string result(trim_ascii_space(output.out));
  if (!output.err.empty()) {
    if (!result.empty())
      result += "\n\n";
    result += "[STDERR & DEBUG]:\n";
    result += output.err;
  }
  if (result.empty())
    result = "Success (no output)";
  return result;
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
  // The search resumes five characters on, past "grep ", and runs over command rather than out, so
  // inserted text is never matched again. In "ls | grep -r x" the match is at 5: out takes "ls | "
  // and the replacement, and the tail "-r x" is added after the loop.
  for (std::size_t at; (at = command.find("grep ", from)) != std::string_view::npos; from = at + 5) {
    out.append(command.substr(from, at - from));
    out += replacement;
  }
  out.append(command.substr(from));
  return out;
}

Result<std::string> execute_command(const ExecuteCommandArgs& args,
                                    std::shared_ptr<workspace_executor::WorkspacePrograms> executor,
                                    const shell::AppHandle& app, providers::AbortHandles& running_tools,
                                    const CancellationToken& token) {
  const std::string stream_id = args.call_id.value_or("unknown");
  // These three checks come before the task is built, so a refused command starts nothing and
  // reaches no audit.
  const std::optional<std::string> folder = MORVANE_TRY(executor->command_folder(args.cwd));
  MORVANE_TRY(validate_command_safety(args.command));
  MORVANE_TRY(executor->check_command_paths(args.command));
  // The record keeps the command as given; the grep rewrite below applies only to the line that
  // runs.
  workspace_executor::CommandRecord record{args.command, args.cwd, std::nullopt, unix_seconds(), 0};

  auto partial = std::make_shared<PartialOutput>();
  auto output = std::make_shared<StreamedOutput>(
      [app, stream_id](std::string text) { tool_executor::emit_command_output(app, stream_id, std::move(text)); },
      kCommandOutputCap, partial.get());
  // output was built with a bare pointer to partial, so the lambda captures partial as well,
  // though its body never names it, to keep that target alive as long as the task.
  std::function<Result<workspace_executor::StreamedRun>(const CancellationToken&)> work =
      [executor, command = workspace_executor::StreamCommand{rewrite_recursive_grep(args.command), {}}, folder, output,
       partial](const CancellationToken& task_token) {
        return executor->run_streamed(command, folder, std::nullopt, output->sink(), task_token);
      };
  const std::uint64_t limit =
      args.timeout_secs.value_or(static_cast<std::uint64_t>(executor->default_command_limit().count()));
  auto awaited = run_as_task(std::move(work), args.call_id, limit, running_tools, token);

  // The order matters: value is engaged only for a finished task, and the Result inside must hold
  // a run before its end can be read. A run that did not exit by itself leaves the field as it was
  // built.
  if (awaited.ending == Ending::finished && *awaited.value &&
      (*awaited.value)->end == workspace_executor::StreamEnd::exited)
    record.exit_code = (*awaited.value)->exit_code;
  // The clock counts whole seconds, so a run from second 100 to second 102 is recorded as 2000 and
  // one within a single second as 0.
  record.duration_ms = (unix_seconds() - record.started_at) * 1000;
  // Stands ahead of the switch so that failed, cancelled and timed-out endings are handed over
  // too.
  executor->audit_command(record);

  switch (awaited.ending) {
  case Ending::finished:
    if (!*awaited.value) {
      // The task ended normally but the run inside it failed; only not_started gets the spawn
      // wording, and other errors pass through unchanged.
      const Error& error = awaited.value->error();
      if (error.kind == ErrorKind::not_started)
        return fail_text(fmt::format("Failed to spawn: {}", error.message));
      return tl::unexpected(error);
    }
    return answer_of(*output, **awaited.value);
  case Ending::cancelled:
    return tl::unexpected(cancelled_text(*partial));
  case Ending::failed:
    return fail_text(fmt::format("Task failed: {}", awaited.fault));
  case Ending::timed_out:
    break;
  }
  return fail_text(fmt::format("Command timed out after {} seconds{}", limit, executor->after_time_limit()));
}

} // namespace morvane::commands::system
