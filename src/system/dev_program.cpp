#include "system/dev_program.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/os_error.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "workspace/child_process.hpp"

namespace morvane::commands::system {

namespace wx = workspace_executor;

Result<ProgramOutput> run_dev_program(const std::vector<std::string>& argv, const std::string& folder,
                                      const std::function<std::string(const std::string&)>& start_failure,
                                      const CancellationToken& token, std::chrono::seconds limit) {
  wx::ProcessSpec spec;
  spec.argv = argv;
  spec.cwd = folder;
  spec.own_process_group = true;

  // The limit cancels a child of the caller's token, so the caller's own cancellation still reads as its own.
  const CancellationToken run = token.child();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  CancellationToken timer = Runtime::global().run_after(limit, [run, timed_out] {
    timed_out->store(true);
    run.cancel();
  });
  try {
    auto collected = wx::collect_output(spec, run);
    timer.cancel();
    if (!collected)
      return fail_text(start_failure(os_error_text(collected.error())));
    return ProgramOutput{utf8_lossy(collected->out), utf8_lossy(collected->err), collected->wait_status};
  } catch (const Cancelled&) {
    timer.cancel();
    if (token.cancelled() || !timed_out->load())
      throw;
    return fail("{} was stopped after {} seconds without finishing", fmt::join(argv, " "), limit.count());
  }
}

std::string local_folder(std::string_view workspace, const std::optional<std::string>& given) {
  if (given && !given->empty() && (given->front() == '/' || workspace.empty()))
    return *given;
  if (workspace.empty())
    return ".";
  if (!given || given->empty())
    return std::string(workspace);
  std::string folder(workspace);
  if (folder.back() != '/')
    folder += '/';
  return folder + *given;
}

} // namespace morvane::commands::system
