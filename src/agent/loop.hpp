#pragma once

// The agent run: its set-up, the iterations (request, answer, tool calls, queued messages), the retries of failed
// requests and the end of the run.

#include "agent/run_context.hpp"
#include "core/error.hpp"

namespace morvane::commands::agent::orchestrator {

// Runs one agent run to its end. The error text is the run's failure (the caller reports it); cancellation of
// `token` leaves by Cancelled.
Result<void> run_agent_loop(RunServices& services, AgentWorkflowParams params, const CancellationToken& token);

// Sends the snapshot of the run's text streamed so far every `services.ticker_period` until its stop flag is raised.
void start_streaming_update_ticker(const RunServices& services, const RunHandles& handles);

} // namespace morvane::commands::agent::orchestrator
