// Waiting for a sub-agent: its newest model message is polled while it is "processing". No connection is held
// across a pause, so waiting parents never starve the pool.

#include "storage/sub_agent_rows.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"

namespace morvane::commands::sub_agent {

namespace {
constexpr std::chrono::milliseconds kPollPeriod{2000};
} // namespace

Result<WaitedSubAgent> sub_agent_wait(const shell::AppHandle& app, const std::string& child_chat_id,
                                      std::chrono::seconds limit, const CancellationToken& token,
                                      const WaitClock& clock) {
  const auto start = clock.now();
  std::optional<std::string> status;
  bool timed_out = false;
  while (true) {
    {
      auto pooled = MORVANE_TRY(::morvane::database::get_connection(token));
      auto read = ::morvane::database::sub_agent_rows::last_model_status(*pooled, child_chat_id);
      if (!read)
        return fail("Failed to query sub-agent status: {}", read.error().message);
      status = std::move(*read);
    }
    if (status != "processing")
      break;
    if (clock.now() - start >= limit) {
      timed_out = true;
      break;
    }
    clock.pause(kPollPeriod, token);
  }
  WaitedSubAgent waited{MORVANE_TRY(get_enriched_sub_agent_status(app, child_chat_id))};
  waited.status = timed_out ? "timed_out" : status == "error" ? "errored" : "completed";
  return waited;
}

} // namespace morvane::commands::sub_agent
