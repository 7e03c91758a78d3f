#pragma once

// The top of every iteration of a run: whether another iteration begins, the loop extensions granted to the chat,
// and the warning near the loop limit.

#include "agent/run_context.hpp"

namespace morvane::commands::agent::orchestrator {

// False when the loop ends here (the run finished, or the iteration number reached the limit). Otherwise takes the
// chat's loop extension into the limit, counts the new iteration and sends limitReached once per limit when the
// iteration comes within 4 of it.
bool begin_iteration(RunServices& services, const RunHandles& handles, RunState& run);

} // namespace morvane::commands::agent::orchestrator
