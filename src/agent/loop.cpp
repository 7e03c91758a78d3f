#include "agent/loop.hpp"
#include "agent/log_target.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "agent/abort_guard.hpp"
#include "agent/attachments.hpp"
#include "agent/completion.hpp"
#include "agent/compression.hpp"
#include "agent/iteration_control.hpp"
#include "agent/orchestrator_status.hpp"
#include "agent/run_modes.hpp"
#include "agent/seeding.hpp"
#include "agent/setup.hpp"
#include "agent/system_prompt_tools.hpp"
#include "agent/tool_calls.hpp"
#include "agent/window_state.hpp"
#include "core/output_backlog.hpp"
#include "core/runtime.hpp"
#include "llm/summarizer_batches.hpp"
#include "llm/summarizer_support.hpp"
#include "logging/log.hpp"
#include "providers/catalog.hpp"
#include "providers/model_cache.hpp"
#include "providers/model_lists.hpp"
#include "settings/workspace_settings.hpp"
#include "storage/run_rows.hpp"
#include "system/live_tier.hpp"
#include "tree/history.hpp"
#include "workspace/workspace_choice.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

// Raises the run's stop flag however the run leaves (end, failure or cancellation), so its ticker ends.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

// Removes the chat's live service tier however the run leaves (end, failure or cancellation): a tier the run or the
// interface set while it streamed is not carried into the chat's next run.
struct LeaveLiveTier {
  std::shared_ptr<live_tier::LiveTierState> tiers;
  std::string chat_id;
  ~LeaveLiveTier() {
    if (tiers)
      tiers->clear(chat_id);
  }
};

void apply_logs(const FailureDecision& decision) {
  for (const auto& [level, line] : decision.logs) {
    if (level == FailureDecision::Level::warn)
      logger::warn(kOrchestratorLogTarget, "{}", line);
    else
      logger::error(kOrchestratorLogTarget, "{}", line);
  }
}

AttemptFailure failure_of(const ResponseOutcome& outcome) {
  AttemptFailure failure;
  failure.status = outcome.http_status;
  failure.bytes_received = outcome.bytes_received;
  const auto& kind = outcome.failure->kind;
  switch (kind) {
  case ResponseFailureKind::network:
    failure.kind = AttemptFailure::Kind::network;
    failure.text = outcome.failure->message;
    break;
  case ResponseFailureKind::http_status:
  case ResponseFailureKind::context_length:
    failure.kind = AttemptFailure::Kind::status;
    failure.body = outcome.error_body;
    failure.retry_after_header = outcome.retry_after_seconds;
    break;
  case ResponseFailureKind::empty: {
    failure.kind = AttemptFailure::Kind::empty;
    const auto chunks = outcome.state.raw_chunks ? outcome.state.raw_chunks->snapshot() : std::vector<nlohmann::json>{};
    failure.raw_chunk_count = outcome.state.raw_chunks ? outcome.state.raw_chunks->size() : 0;
    std::string preview;
    for (std::size_t i = 0; i < chunks.size() && i < RawChunkList::kFirstKept; ++i)
      preview += (i ? "\n" : "") + chunks[i].dump();
    failure.raw_chunks_preview = std::move(preview);
    failure.text_bytes = outcome.state.text.size();
    failure.reasoning_bytes = outcome.state.thinking.size();
    failure.tool_call_count = outcome.tool_calls.size();
    failure.usage_reported = outcome.usage_seen;
    break;
  }
  case ResponseFailureKind::too_large:
    failure.kind = AttemptFailure::Kind::too_large;
    failure.text = outcome.failure->message;
    break;
  default:
    failure.kind = AttemptFailure::Kind::stream;
    failure.text = outcome.stream_error.value_or(outcome.failure->message);
    failure.provider_said = kind == ResponseFailureKind::stream_error || kind == ResponseFailureKind::rate_limit;
    break;
  }
  return failure;
}

// What one iteration's request ended with.
struct IterationAnswer {
  std::vector<ToolCall> tool_calls;
};

class Loop {
public:
  Loop(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run)
      : services_(services), plan_(plan), handles_(handles), run_(run) {}

  Result<void> run() {
    while (begin_iteration(services_, handles_, run_)) {
      auto answer = MORVANE_TRY(iterate());
      between_iterations(answer);
    }
    return finish_run(services_, plan_, handles_, run_);
  }

private:
  context_window::SummarizerSession summarizer_session() const {
    context_window::SummarizerSession session;
    session.client = services_.http;
    session.token = handles_.token;
    session.abort_flag = handles_.abort_flag;
    session.emitter = services_.emitter;
    session.message_id = handles_.message_id;
    session.chat_id = handles_.chat_id;
    return session;
  }

  // The compression pass over the run's window; false when the window cannot summarise or nothing was taken out.
  // The pass takes the window's lock itself, between its requests.
  bool compress(LatestRequest latest, bool include_task, bool persist) {
    CompressionOptions options;
    options.current_task = plan_.params.initial_input;
    options.fallback_parent_id = run_.previous.interaction;
    options.latest_request = std::move(latest);
    options.current_loop = run_.iteration;
    options.include_task = include_task;
    options.persist = persist;
    return handles_.window->compress([&](std::mutex& window_lock, context_window::SlidingWindow& window) {
      return run_context_compression(options, window_lock, window, summarizer_session(),
                                     context_window::stored_key_reader(services_.data));
    });
  }

  // An id made up for a chat-completions answer cannot be continued from by a provider that keeps the
  // conversation: the newest real id of the stored conversation is used instead (none when there is none). A
  // failed read keeps the id as it was.
  std::optional<std::string> real_previous_id(const std::string& local_id) {
    // The made-up id names no stored message: the conversation being continued is the chat's current path.
    auto path = history::get_conversation_path(handles_.chat_id, std::nullopt, history::PathMode::request_window,
                                               handles_.token);
    if (!path)
      return local_id;
    for (auto message = path->rbegin(); message != path->rend(); ++message) {
      auto found = message->data.find("interactionId");
      if (found != message->data.end() && found->second.is_string() &&
          found->second.get_ref<const std::string&>().rfind("local_", 0) != 0)
        return found->second.get<std::string>();
    }
    return std::nullopt;
  }

  // One iteration up to a usable answer: retries re-enter here without counting a new iteration.
  Result<IterationAnswer> iterate() {
    while (true) {
      iteration_start_ = std::chrono::steady_clock::now();
      emit_status(services_.emitter, handles_.message_id, fmt::format("Turn {}...", run_.iteration));
      run_.previous.for_request = run_.previous.interaction;
      if (run_.iteration == 1 && !run_.history_seeded)
        seed_conversation(services_, plan_, handles_, run_);
      if (run_.iteration == 1 && !run_.user_turn_added) {
        // The stored answer is what comes after the user's turn.
        run_.stored.cursor.after_turn = handles_.window->add_user_turn(handles_.user_input);
        run_.user_turn_added = true;
      }
      if (run_.iteration == 1 && run_.history_seeded && run_.user_turn_added) {
        if (const auto figures = handles_.window->summary_due())
          emit_status(services_.emitter, handles_.message_id,
                      fmt::format("Compressing conversation history ({} turns, ~{}K tokens)...",
                                  figures->active_turn_count, figures->calibrated_total_tokens / 1000));
        handles_.window->recount_system_prompt();
      }
      if (run_.iteration == 1 && run_.history_seeded && run_.user_turn_added &&
          compress(LatestRequest{}, plan_.mode != RunMode::regular, true))
        emit_status(services_.emitter, handles_.message_id, "Context compression complete. Sending to API...");
      if (plan_.dialect.is_stateful && run_.previous.for_request && run_.previous.for_request->rfind("local_", 0) == 0)
        run_.previous.for_request = real_previous_id(*run_.previous.for_request);
      auto attempt = MORVANE_TRY(attempt_request());
      if (attempt)
        return std::move(*attempt);
    }
  }

  // A provider that returned reasoning details with its tool calls wants them back on that assistant turn, or the
  // model loses the reasoning the calls came from.
  void attach_reasoning_details(std::vector<nlohmann::json>& messages) const {
    if (run_.reasoning_details.empty() || plan_.dialect.dialect != Dialect::chat_completions)
      return;
    for (auto& message : messages) {
      auto calls = message.find("tool_calls");
      if (message.value("role", "") != "assistant" || calls == message.end() || !calls->is_array() || calls->empty() ||
          !calls->front().is_object())
        continue;
      auto found = run_.reasoning_details.find(calls->front().value("id", ""));
      if (found != run_.reasoning_details.end())
        message["reasoning_details"] = found->second;
    }
  }

  // The window's messages for the next request, with the reasoning details its tool calls want back. A window
  // that cannot build them sends the run's input alone.
  std::vector<nlohmann::json> window_messages(const std::string& instruction) {
    std::vector<nlohmann::json> messages;
    if (auto built = handles_.window->build_messages(instruction)) {
      messages = std::move(*built);
    } else {
      logger::error(kOrchestratorLogTarget, "[SlidingWindow] build_messages_sync failed: {}", built.error().message);
      messages = {nlohmann::json{{"role", "user"}, {"content", plan_.params.initial_input}}};
    }
    attach_reasoning_details(messages);
    return messages;
  }

  // The request of this attempt, built from the current window, previous id and live service tier.
  ProviderRequest provider_request(const std::string& instruction, std::vector<nlohmann::json> messages) const {
    AgentWorkflowParams request_params = plan_.params;
    request_params.system_prompt = instruction;
    ProviderRequestInput input;
    input.params = &request_params;
    input.key = plan_.request_key;
    input.messages = std::move(messages);
    input.previous_interaction_id = run_.previous.for_request;
    if (services_.live_tier)
      input.live_service_tier = services_.live_tier->get(handles_.chat_id);
    input.responses_settings = plan_.responses_settings;
    ProviderRequest request = build_provider_request(input);
    if (request.large_payload) {
      const auto figures = handles_.window->stats();
      log_large_payload(request.prompt_size.bytes, figures.active_turn_count, figures.total_tokens);
    }
    return request;
  }

  // Called for every chunk, with the live state's mutex held (so that the ticker's snapshots keep step with the
  // events sent): the texts only grow while one answer streams, so what is new is appended instead of the whole
  // answer being copied each time, and the status is written again only when its second changes.
  std::function<void(const StreamState&)> live_progress() {
    return [this, text_shown = std::size_t{0}, thinking_shown = std::size_t{0},
            second = std::optional<std::int64_t>()](const StreamState& state) mutable {
      LiveStreamState& live = *handles_.live;
      if (live.text.size() == live.prior_text.size() + text_shown && state.text.size() >= text_shown)
        live.text.append(state.text, text_shown);
      else
        live.text = live.prior_text + state.text;
      text_shown = state.text.size();
      if (live.thought_text.size() == thinking_shown && state.thinking.size() >= thinking_shown)
        live.thought_text.append(state.thinking, thinking_shown);
      else
        live.thought_text = state.thinking;
      thinking_shown = state.thinking.size();
      live.thought_turn = run_.iteration;
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - iteration_start_).count();
      if (second != now) {
        live.pipeline_status = fmt::format("Turn {}... (streaming, {}s)", run_.iteration, now);
        second = now;
      }
    };
  }

  ResponseStreamContext stream_context(std::chrono::steady_clock::time_point request_start) {
    ResponseStreamContext context;
    context.emitter = services_.emitter;
    context.message_id = handles_.message_id;
    context.model = plan_.params.model;
    context.turn = run_.iteration;
    context.iteration_start = iteration_start_;
    context.request_start = request_start;
    context.billing = plan_.billing;
    context.timeouts = services_.timeouts;
    context.progress_mutex = &handles_.live->mutex;
    context.on_progress = live_progress();
    return context;
  }

  // One request. A value: the answer; none: retry the iteration; an error: the run ends.
  Result<std::optional<IterationAnswer>> attempt_request() {
    const std::string instruction = system_instruction(plan_.params);
    std::vector<nlohmann::json> messages = window_messages(instruction);
    publish_window(services_, handles_);
    const ProviderRequest request = provider_request(instruction, std::move(messages));

    const auto request_start = std::chrono::steady_clock::now();
    const bool chat_completions = plan_.dialect.dialect == Dialect::chat_completions;
    // Chat-completions diagnostics report the chunks merged: they need not be kept one by one.
    auto record = std::make_shared<RequestRecord>(!chat_completions);
    const std::uint32_t step = run_.iteration - 1;
    const auto* provider = request_provider(plan_.params);
    std::optional<std::string> provider_id =
        provider ? std::optional<std::string>(provider->id) : std::optional<std::string>();
    AbortGuard guard(services_.emitter, handles_.message_id, request_start, record, provider_id, step,
                     chat_completions);
    ResponseOutcome outcome = stream_provider_response(*services_.http, request, plan_.dialect, *record,
                                                       stream_context(request_start), handles_.token);

    DiagnosticsContext diagnostics{handles_.message_id, step, request.url, chat_completions, plan_.billing};
    if (outcome.non_streamed)
      services_.emitter.emit(outcome_diagnostics(diagnostics, *record, outcome, DiagnosticsOutcome::non_streamed));
    if (outcome.usable())
      return std::optional<IterationAnswer>(take_answer(outcome, *record, diagnostics));
    FailureContext failure_context{request.url, handles_.chat_id,
                                   provider && provider->cost_format == "neuralwatt_comment", request.prompt_size.bytes,
                                   request.prompt_size.messages};
    return after_failure(outcome, *record, diagnostics, failure_context);
  }

  // Carries out what the failure's decision asks: the run's end (an error), or a retry of the iteration (none)
  // after a wait or a forced summarization.
  Result<std::optional<IterationAnswer>> after_failure(const ResponseOutcome& outcome, RequestRecord& record,
                                                       const DiagnosticsContext& diagnostics,
                                                       const FailureContext& failure_context) {
    FailureDecision decision = decide_failure(failure_of(outcome), failure_context, run_.retry, *services_.clock);
    apply_logs(decision);
    if (decision.action == FailureDecision::Action::end_run) {
      services_.emitter.toast(decision.message, "error");
      record.mark_completed();
      // The error ends the run's events: the request's diagnostics go before it.
      services_.emitter.emit(
          outcome_diagnostics(diagnostics, record, outcome, DiagnosticsOutcome::run_ending, decision.message));
      run_.failure = decision.message;
      return fail_text(decision.message);
    }
    if (!decision.toast.empty())
      services_.emitter.toast(decision.toast, decision.toast_type);
    if (!decision.status.empty())
      emit_status(services_.emitter, handles_.message_id, decision.status);
    if (decision.retry_diagnostics)
      services_.emitter.emit(
          outcome_diagnostics(diagnostics, record, outcome, DiagnosticsOutcome::retry, outcome.stream_error));
    if (decision.action == FailureDecision::Action::summarize_and_retry)
      summarize_all_but_the_newest_turn();
    else
      services_.clock->sleep(decision.wait, handles_.token);
    return std::optional<IterationAnswer>();
  }

  // The most aggressive summarization, for a context the provider found too long: only the newest turn stays out of
  // the summary.
  void summarize_all_but_the_newest_turn() {
    handles_.window->summarize([&](context_window::SlidingWindow& window) {
      (void)context_window::run_batched_summarization(
          window, context_window::SummarizationTrigger::defensive_cap(), plan_.params.initial_input,
          plan_.mode != RunMode::regular, summarizer_session(), context_window::stored_key_reader(services_.data));
    });
  }

  IterationAnswer take_answer(ResponseOutcome& outcome, RequestRecord& record, const DiagnosticsContext& diagnostics) {
    if (outcome.has_content()) {
      run_.retry.empty_answers = 0;
      run_.retry.transport_errors = 0;
      run_.retry.transient_retries = 0;
    }
    run_.retry.delay_seconds = 1;
    run_.answer_end = {outcome.state.refusal, outcome.state.cut_at_token_limit};
    if (!outcome.tool_calls.empty() && outcome.state.reasoning_details.is_array() &&
        !outcome.state.reasoning_details.empty())
      run_.reasoning_details[outcome.tool_calls.front().id] = outcome.state.reasoning_details;
    record.mark_completed();
    {
      std::optional<std::uint32_t> prompt_tokens;
      if (outcome.usage_seen)
        prompt_tokens = outcome.state.last_prompt_tokens;
      std::optional<std::string> text;
      std::optional<nlohmann::json> calls;
      std::optional<std::string> reasoning;
      if (outcome.has_content()) {
        text = outcome.state.text;
        if (!outcome.tool_calls.empty())
          calls = window_tool_calls(outcome.tool_calls);
        if (!outcome.state.thinking.empty())
          reasoning = outcome.state.thinking;
      }
      handles_.window->add_answer(prompt_tokens, std::move(text), std::move(reasoning), std::move(calls));
    }
    if (!outcome.state.text.empty()) {
      std::lock_guard lock(handles_.live->mutex);
      handles_.live->prior_text += outcome.state.text;
    }
    services_.emitter.emit(
        outcome_diagnostics(diagnostics, record, outcome, DiagnosticsOutcome::usable, std::nullopt, &run_.totals));
    run_.previous.interaction = outcome.state.response_id;
    latest_.request_payload = record.request_payload().value_or(nullptr);
    latest_.response_headers = record.response_headers();
    latest_.timing = basic_timing_json(outcome.state.first_token_ms, outcome.total_ms, outcome.first_byte_ms,
                                       outcome.bytes_received, outcome.http_status);
    latest_.raw_chunks = record.raw_chunks();
    IterationAnswer answer;
    for (auto& call : outcome.tool_calls)
      answer.tool_calls.push_back(ToolCall{std::move(call.id), std::move(call.name), call_arguments(call.args)});
    return answer;
  }

  void between_iterations(const IterationAnswer& answer) {
    // A queued message taken into the window must reach the model: the run goes on for it in every mode.
    bool delivered = false;
    if (!answer.tool_calls.empty()) {
      execute_tool_calls(services_, plan_, handles_, run_, answer.tool_calls);
      deliver_group_updates(handles_);
      delivered = process_pending_queue(services_, handles_, run_);
    } else if (delivered = process_pending_queue(services_, handles_, run_); !delivered) {
      run_.finished = true;
    }
    if (!run_.finished && plan_.mode != RunMode::regular) {
      if (const auto due = handles_.window->summary_due()) {
        emit_status(services_.emitter, handles_.message_id,
                    fmt::format("Compressing context ({} turns, ~{}K tokens)...", due->active_turn_count,
                                due->calibrated_total_tokens / 1000));
        (void)compress(latest_, true, true);
      }
    }
    publish_window(services_, handles_);
    std::optional<WindowFigures> over_limit = handles_.window->stats();
    if (over_limit->calibrated_total_tokens < over_limit->hard_limit_threshold)
      over_limit.reset();
    if (over_limit) {
      logger::warn(kOrchestratorLogTarget,
                   "[SlidingWindow] Post-loop summarization REQUIRED: calibrated={} >= hard_limit={} (raw={}, "
                   "ratio={}). Cache hit rate sacrificed for safety.",
                   over_limit->calibrated_total_tokens, over_limit->hard_limit_threshold, over_limit->total_tokens,
                   over_limit->calibration_ratio.value_or(1.0));
      LatestRequest fresh = latest_;
      fresh.timing = basic_timing_json(std::nullopt, 0, std::nullopt, 0, 0);
      (void)compress(std::move(fresh), true, false);
    }
    if (plan_.mode == RunMode::regular && !run_.finished && !process_pending_queue(services_, handles_, run_) &&
        !delivered)
      run_.finished = true;
  }

  RunServices& services_;
  const RunPlan& plan_;
  const RunHandles& handles_;
  RunState& run_;
  // When the iteration's current attempt began: the streamed answer's timings and the status's seconds count from it.
  std::chrono::steady_clock::time_point iteration_start_;
  // The records of the latest usable request, reported again by the compression pass.
  LatestRequest latest_;
};

} // namespace

void start_streaming_update_ticker(const RunServices& services, const RunHandles& handles) {
  auto emitter = services.emitter;
  auto period = services.ticker_period;
  auto stop = handles.stop_flag;
  auto live = handles.live;
  std::string chat_id = handles.chat_id;
  std::string message_id = handles.message_id;
  Runtime::global().spawn(
      [=](const CancellationToken& token) {
        while (!stop->load()) {
          // The snapshot goes out under the live state's lock, so that it holds exactly the text of the pieces sent
          // before it (a page joining the run adds the later pieces to it). The run's reader (the HTTP client's I/O
          // thread among them) takes that lock for every piece, so the send never waits for the output's reader
          // there: while the output is backed up the tick is skipped, and the next one after it sends the whole text.
          {
            std::lock_guard lock(live->mutex);
            if (!OutputBacklog::full() && (!live->text.empty() || !live->thought_text.empty())) {
              std::vector<response_handler::ThoughtSegment> thoughts;
              if (!live->thought_text.empty())
                thoughts.push_back({live->thought_turn, live->thought_text});
              const OutputBacklog::NoWait no_wait;
              emitter.emit(response_handler::agent_event::StreamingUpdate{
                  message_id, chat_id, live->text, std::move(thoughts), live->pipeline_status, live->prior_text});
            }
          }
          token.sleep_for(period);
        }
      },
      SpawnOptions{std::nullopt, handles.chat_id, "agent-ticker"});
}

namespace {

// The model's context length: the request's own, else the model cache's, else the cache's after the provider's
// model list filled it (whatever that list answers).
std::optional<std::uint64_t> context_length(const RunServices& services, const AgentWorkflowParams& params,
                                            const CancellationToken& token) {
  if (params.max_context_tokens)
    return params.max_context_tokens;
  if (auto cached = providers::get_cached_max_context(params.model))
    return cached;
  const std::string provider_id(providers::resolve_provider_id(
      params.model, params.provider ? std::optional<std::string_view>(*params.provider) : std::nullopt));
  (void)providers::commands::get_models(services.data, provider_id, token);
  return providers::get_cached_max_context(params.model);
}

// The run's context window for the model, with the workspace's summarizer and the chat's stored calibration.
std::unique_ptr<RunWindow> open_window(RunServices& services, const AgentWorkflowParams& params,
                                       const workspace_settings::WorkspaceSettings& settings,
                                       RunCredentials& credentials, const RequestKey& api_key,
                                       std::optional<std::uint64_t> max_context) {
  std::unique_ptr<RunWindow> window = services.make_window(params.model, api_key.key, max_context);
  if (auto* sliding = window->sliding()) {
    std::optional<std::string> local_url;
    if (settings.ollama_settings)
      local_url = settings.ollama_settings->base_url;
    sliding->set_summarization_config(
        settings.summarization_provider, settings.summarization_model,
        summarizer_key(
            credentials, settings.summarization_provider,
            std::string(providers::resolve_provider_id(
                params.model, params.provider ? std::optional<std::string_view>(*params.provider) : std::nullopt))),
        params.model, params.provider, api_key.key, local_url);
  }
  if (auto ratio = starting_calibration_ratio(read_window_state(params.chat_id), params.calibration_ratio))
    window->set_calibration_ratio(*ratio);
  return window;
}

// The run's abort flag, which Stop raises, entered under its message id for the run's life; a newer run's flag under
// the same id stays when this one goes.
class AbortFlagEntry {
public:
  AbortFlagEntry(const RunServices& services, std::string message_id)
      : flags_(services.app_client ? services.app_client->abort_flags : nullptr), id_(std::move(message_id)) {
    if (flags_)
      flags_->insert(id_, flag_);
  }
  AbortFlagEntry(const AbortFlagEntry&) = delete;
  AbortFlagEntry& operator=(const AbortFlagEntry&) = delete;
  ~AbortFlagEntry() {
    if (flags_)
      flags_->remove(id_, flag_);
  }
  const providers::AbortFlag& flag() const { return flag_; }

private:
  std::shared_ptr<providers::AbortFlags> flags_;
  std::string id_;
  providers::AbortFlag flag_ = std::make_shared<std::atomic<bool>>(false);
};

// What the rest of the run reads, decided once: the effective parameters (filled from the settings, with the
// system prompt and tools), the mode, dialect and keys. The attachments go into the user's input instead.
struct PlannedRun {
  RunPlan plan;
  Result<RequestKey> request_key;
  decltype(AgentWorkflowParams::attachments) attachments;
};

PlannedRun plan_run(RunServices& services, AgentWorkflowParams params, RunPlan draft,
                    const workspace_settings::WorkspaceSettings& settings,
                    const std::optional<semantic::WorkspaceProfile>& profile, RunCredentials& credentials) {
  draft.responses_settings = settings.openai_responses_settings;
  fill_from_settings(params, settings);
  apply_system_prompt(services, params, profile);
  fill_local_settings(params, settings);
  apply_tool_list(services, params, settings);
  auto attachments = std::move(params.attachments);
  params.attachments.reset();
  draft.mode = run_mode(params.mode);
  draft.dialect = provider_dialect(request_provider(params), params.stream);
  auto request_key = resolve_request_key(credentials, params, draft.api_key);
  if (request_key)
    draft.request_key = *request_key;
  draft.params = std::move(params);
  return PlannedRun{std::move(draft), std::move(request_key), std::move(attachments)};
}

// The run's fixed handles, once its plan and input are known: the window is the run's from here on, and counts the
// run's system prompt and tools, given once.
RunHandles make_handles(RunServices& services, const RunPlan& plan, std::unique_ptr<RunWindow> window,
                        const providers::AbortFlag& abort_flag, std::shared_ptr<std::atomic<bool>> stop_flag,
                        const CancellationToken& token, const std::string& attached_input) {
  return RunHandles{
      .chat_id = plan.params.chat_id,
      .message_id = plan.params.message_id,
      .token = token,
      .window = std::make_shared<SharedWindow>(std::move(window), plan.params.system_prompt.value_or(""),
                                               plan.params.tools_schema),
      .abort_flag = abort_flag,
      .live = std::make_shared<LiveStreamState>(),
      .stop_flag = std::move(stop_flag),
      .user_input = user_input_with_mode(plan.params, attached_input),
      .workspace =
          std::make_shared<workspace_executor::WorkspaceChoice>(services.app, plan.params.workspace_path.value_or("")),
  };
}

// A failed run's own report of its end. The answer is marked failed with its text first: a page that saves the
// answer when it hears of the end reads it as the run left it.
void report_failure(RunServices& services, const std::string& message_id, const std::string& message) {
  if (auto marked = ::morvane::database::run_rows::mark_failed(message_id, message); !marked)
    logger::warn(kOrchestratorLogTarget, "[AgentWorkflow] Could not mark message {} failed: {}", message_id,
                 marked.error().message);
  services.emitter.emit(response_handler::agent_event::Error{message_id, message});
}

// The keys the first request needs: a request key that could not be read, or a missing one, ends the run here.
Result<void> check_keys(RunServices& services, const PlannedRun& planned) {
  if (!planned.request_key)
    return tl::unexpected(planned.request_key.error());
  const RunPlan& plan = planned.plan;
  if (api_key_missing(plan.params, plan.request_key)) {
    services.emitter.toast("API Key is missing. Please set it in Settings.", "error");
    report_failure(services, plan.params.message_id, "API Key is missing");
    return fail_text("API Key is missing");
  }
  return {};
}

// The iterations through the run's end. What a failed run had shown is stored before it is marked failed, and what
// a run the user stopped had shown is stored, "aborted", before the interface hears of the end: the page draws a
// stored answer from the core's record alone.
Result<void> iterate_run(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run) {
  try {
    auto ran = Loop(services, plan, handles, run).run();
    if (!ran) {
      save_steps(handles, run);
      if (run.failure)
        report_failure(services, handles.message_id, *run.failure);
    }
    return ran;
  } catch (const Cancelled&) {
    save_stopped_answer(services, handles, run);
    throw;
  }
}

} // namespace

Result<void> run_agent_loop(RunServices& services, AgentWorkflowParams params, const CancellationToken& token) {
  const std::string chat_id = params.chat_id;
  const std::string message_id = params.message_id;
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  const StopOnExit stop{stop_flag};

  // The run's keys come from one reading of the store.
  RunCredentials credentials(services.data);
  RunPlan draft;
  draft.api_key = resolve_api_key(credentials, params);
  const CostLabel label = cost_label(params);
  draft.billing = sse_utils::BillingInfo{label.provider, label.energy_billing};
  const auto max_context = context_length(services, params, token);
  const auto settings = workspace_settings::WorkspaceSettings::from_db(services.data, params.workspace_profile_id);
  const auto profile = run_profile(services.data, params.workspace_profile_id);
  std::unique_ptr<RunWindow> window = open_window(services, params, settings, credentials, draft.api_key, max_context);
  const AbortFlagEntry abort{services, message_id};

  PlannedRun planned = plan_run(services, std::move(params), std::move(draft), settings, profile, credentials);
  const RunPlan& plan = planned.plan;
  if (services.live_tier && plan.params.service_tier && !plan.params.service_tier->empty())
    services.live_tier->set(chat_id, *plan.params.service_tier);
  const LeaveLiveTier leave_live_tier{services.live_tier, chat_id};

  prepare_immune_task(services, plan, chat_id, token);
  auto attached_input =
      attachments::input_with_attachments(services, plan, message_id, token, std::move(planned.attachments));
  if (!attached_input)
    return tl::unexpected(attached_input.error());
  const RunHandles handles =
      make_handles(services, plan, std::move(window), abort.flag(), stop_flag, token, *attached_input);
  attachments::store_enhanced_input(plan, token, handles.user_input);
  RunState run;
  run.previous.interaction = plan.params.previous_interaction_id;
  start_streaming_update_ticker(services, handles);
  emit_phase(services, plan, handles);
  MORVANE_TRY(check_keys(services, planned));
  return iterate_run(services, plan, handles, run);
}

} // namespace morvane::commands::agent::orchestrator
