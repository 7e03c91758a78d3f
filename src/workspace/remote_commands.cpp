// The commands and scripts that tools run for the model on an SSH workspace: their confinement, their audit and
// the delivery of a script through a private file.

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "storage/command_audit.hpp"
#include "workspace/path_checks.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_text.hpp"

namespace morvane::workspace_executor {

namespace {

// Base64 text per remote command: far below the 128 KiB a single command line may hold on Linux, and a multiple of
// four, so each piece decodes on its own.
constexpr std::size_t kScriptPieceChars = 64 * 1024;
// How long the removal of a remote script folder may take when the run was cancelled.
constexpr auto kRemoteCleanupLimit = std::chrono::seconds(30);

// Removes the remote script folder; its outcome is of no interest.
void remove_remote_folder(WorkspaceExecutor& executor, const std::string& folder, const CancellationToken& token) {
  try {
    (void)executor.exec(fmt::format("rm -rf -- {}", remote::shell_quote(folder)), std::nullopt, {}, token);
  } catch (const Cancelled&) {
  }
}

// Removes the remote script folder of a cancelled run on a task of its own with a bounded wait: the caller is gone.
void remove_remote_folder_later(std::shared_ptr<WorkspaceExecutor> executor, std::string folder) {
  const CancellationToken cleanup;
  Runtime::global().run_after(kRemoteCleanupLimit, [cleanup] { cleanup.cancel(); });
  Runtime::global().spawn([executor = std::move(executor), folder = std::move(folder),
                           cleanup](const CancellationToken&) { remove_remote_folder(*executor, folder, cleanup); },
                          SpawnOptions{.token = std::nullopt, .chat_id = std::nullopt, .name = "python-cleanup"});
}

// Makes the private folder and writes the script into it as "script.py" (base64 pieces, so no command line grows
// with the script): the folder's path, or the executor's
// error text (or the shell's own, when a step failed on the host).
Result<std::string> write_remote_script(WorkspaceExecutor& executor, const std::string& script,
                                        const CancellationToken& token) {
  const std::string encoded = morvane::base64_encode(script);
  auto piece = [&](std::size_t index) {
    return std::string_view(encoded).substr(index * kScriptPieceChars, kScriptPieceChars);
  };
  // The folder is made, named and filled with the first piece in one command; a failed write removes it again.
  const auto made = MORVANE_TRY(executor.exec(
      fmt::format("d=$(mktemp -d \"${{TMPDIR:-/tmp}}/morvane-py.XXXXXXXXXX\") || exit 1; printf '%s\\n' \"$d\"; "
                  "printf '%s' {} | base64 -d > \"$d/script.py\" || {{ rm -rf -- \"$d\"; exit 1; }}",
                  remote::shell_quote(piece(0))),
      std::nullopt, {}, token));
  const std::string folder(trim_ascii_space(made.stdout));
  if (made.exit_code != 0 || !folder.starts_with('/') || folder.find('\n') != std::string::npos)
    return fail_text(fmt::format("Failed to write the script on the host: {}", trim_ascii_space(made.stderr)));
  const std::string file = remote::shell_quote(folder + "/script.py");
  const std::size_t pieces = (encoded.size() + kScriptPieceChars - 1) / kScriptPieceChars;
  for (std::size_t i = 1; i < pieces; ++i) {
    auto written = executor.exec(fmt::format("printf '%s' {} | base64 -d >> {}", remote::shell_quote(piece(i)), file),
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

Result<StreamedRun> RemoteExecutor::run_script(const std::vector<std::string>& argv, const std::string& script,
                                               std::optional<std::string> folder,
                                               std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                               const CancellationToken& token) {
  const std::string script_folder = MORVANE_TRY(write_remote_script(*this, script, token));
  StreamCommand command{{}, argv};
  command.argv.push_back(script_folder + "/script.py");
  Result<StreamedRun> ran = fail_text("");
  try {
    ran = run_streamed(command, std::move(folder), limit, sink, token);
  } catch (const Cancelled&) {
    // Only a shared executor (as the pool makes them) can be held by the task that removes the folder.
    if (auto self = weak_from_this().lock())
      remove_remote_folder_later(std::move(self), script_folder);
    throw;
  }
  remove_remote_folder(*this, script_folder, token);
  return ran;
}

Result<std::optional<std::string>> RemoteExecutor::command_folder(const std::optional<std::string>& cwd) const {
  return cwd;
}

Result<void> RemoteExecutor::check_command_paths(std::string_view command) const {
  if (!settings_.command_paths_root)
    return {};
  return commands::remote_router::validate_command_paths(*settings_.command_paths_root, command);
}

void RemoteExecutor::audit_command(const CommandRecord& record) {
  database::RemoteCommandAudit row;
  row.workspace_id = settings_.profile_id;
  row.command = record.command;
  row.cwd = record.cwd;
  row.exit_code = record.exit_code;
  row.started_at = record.started_at;
  row.duration_ms = record.duration_ms;
  (void)database::insert_remote_command_audit(row);
}

std::string_view RemoteExecutor::after_time_limit() const {
  return ". The remote process may still be running — use `timeout` wrapper or check with `ps aux | grep "
         "<process>`.";
}

Result<std::string> RemoteExecutor::python_interpreter(const CancellationToken&) {
  return std::string("python3");
}

} // namespace morvane::workspace_executor
