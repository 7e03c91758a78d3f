#include "system/power.hpp"

#include "core/os_error.hpp"

namespace morvane::commands::power {

Result<void> keep_awake_start(PowerState& state) {
  std::lock_guard lock(state.mutex);
  if (state.keep_awake && !state.keep_awake->has_ended())
    return {};
  // An inhibitor that ended on its own holds nothing off: reap it and start anew.
  state.keep_awake.reset();
  workspace_executor::ProcessSpec spec;
  spec.argv.assign(std::begin(kInhibitArgv), std::end(kInhibitArgv));
  spec.own_process_group = true;
  auto child = workspace_executor::ChildProcess::start(spec);
  if (!child)
    return fail("Failed to start caffeinate: {}", os_error_text(child.error()));
  state.keep_awake.emplace(std::move(*child));
  return {};
}

void keep_awake_stop(PowerState& state) {
  // The lock is held through the stop, so a start that follows finds the state empty and the old child gone.
  std::lock_guard lock(state.mutex);
  state.keep_awake.reset();
}

} // namespace morvane::commands::power
