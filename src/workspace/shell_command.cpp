/*
 * Gathers a program's arguments, folder and environment, then runs it and turns the outcome into
 * text or an error. The setters return the object so that calls chain, and nothing starts before
 * output(), which builds a new ProcessSpec from the unchanged members each time.
 */
#include "workspace/shell_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/child_process.hpp"

namespace morvane::workspace_executor {

namespace {

// stat follows symbolic links, so a link to a folder passes. X_OK on a folder is the right to
// enter it, not to list it.
bool is_usable_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

ShellCommand& ShellCommand::args(std::initializer_list<std::string_view> more) {
  for (std::string_view arg : more)
    args_.emplace_back(arg);
  return *this;
}

ShellCommand& ShellCommand::args(const std::vector<std::string>& more) {
  args_.insert(args_.end(), more.begin(), more.end());
  return *this;
}

ShellCommand& ShellCommand::cwd(std::string folder) {
  cwd_ = std::move(folder);
  return *this;
}

ShellCommand& ShellCommand::env(std::string_view name, std::string_view value) {
  env_.emplace_back(name, value);
  return *this;
}

Result<std::string> ShellCommand::output(const CancellationToken& token) const {
  auto spawn_failure = [&](int error) {
    return fail(ErrorKind::not_started, "Failed to spawn {}: {}. Is {} installed?", program_, os_error_text(error),
                program_);
  };

  ProcessSpec spec;
  spec.argv.push_back(program_);
  spec.argv.insert(spec.argv.end(), args_.begin(), args_.end());
  // Otherwise spec.cwd stays unset and the command still runs.
  if (cwd_ && is_usable_folder(*cwd_))
    spec.cwd = cwd_;
  spec.env = env_;

  auto output = collect_output(spec, token);
  if (!output)
    return spawn_failure(output.error());
  // This is the raw wait status, where exit code 1 is commonly stored as 256, so it is decoded
  // before the comparison.
  const int status = output->wait_status;
  if (exit_code_of(status) == 0)
    return utf8_lossy(output->out);
  // Standard error is preferred as the message, then standard output. Blank text counts as none:
  // "\n" on the first and "no match\n" on the second give "no match".
  if (std::string text = utf8_lossy(output->err); !trim_ascii_space(text).empty())
    return fail_text(std::string(trim_ascii_space(text)));
  if (std::string text = utf8_lossy(output->out); !trim_ascii_space(text).empty())
    return fail_text(std::string(trim_ascii_space(text)));
  return fail("{} {} exited with status {}", program_, fmt::join(args_, " "), describe_wait_status(status));
}

} // namespace morvane::workspace_executor
