// The context compression pass on a real window, a real database (the process pool over a temporary data folder,
// read back through the sqlite3 CLI) and a content-scripted summarizer on loopback. A program of its own: the pool
// is installed once per process.

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/compression.hpp"
#include "llm/event_recorder.hpp"
#include "llm/summarizer_clock.hpp"
#include "llm/summarizer_scripted.hpp"
#include "storage/database.hpp"
#include "storage/storage_test_support.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace cw = morvane::commands::agent::context_window;
namespace orchestrator = morvane::commands::agent::orchestrator;
using morvane::llm_test::ScriptedSummarizer;
using morvane::llm_test::SummarizerReply;
using morvane::storage_test::lines_of;
using morvane::storage_test::run_sqlite_cli;
using nlohmann::json;

// The process's database, in a temporary data folder made on first use.
const std::filesystem::path& database_file() {
  // Function-local statics are initialised once, in order, so the folder exists before the lambda
  // below reads its path. They are destroyed in reverse order when the process ends, so the folder
  // outlives the path. One database therefore serves all the tests in this program.
  static morvane::test_support::TempFolder folder{"morvane-compression"};
  static const std::filesystem::path file = [] {
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    // The data folder variable has to be set before this call, or the database would not land in
    // the temporary folder. The check is an EXPECT because an ASSERT returns without a value and
    // cannot be used in a lambda that returns a path.
    auto ready = morvane::database::initialize_database();
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    return *morvane::database::get_db_path();
  }();
  return file;
}

// Going through database_file() means that even the first statement finds a database that is
// already set up. The CLI prints a row per line with columns split by "|", which is why the tests
// compare with text such as "4\n" or "2|hard_limit|4|run-model\n".
std::string sql(const std::string& statement) {
  return run_sqlite_cli(database_file(), statement);
}

// Every batch is answered "sum(<its turns' contents>)".
SummarizerReply echo(const std::string& user_text, bool merge) {
  if (merge)
    return {200, "merged"};
  std::string found;
  std::size_t at = 0;
  // A turn's content starts after "]: " and runs to the next blank line, or to the end of the
  // text. For example "[x]: t1\n\n[y]: t2" yields "t1+t2". The next search starts at the content
  // itself, so turn texts used with this script must contain neither "]: " nor a blank line.
  while ((at = user_text.find("]: ", at)) != std::string::npos) {
    at += 3;
    const auto end = user_text.find("\n\n", at);
    found += (found.empty() ? "" : "+") + user_text.substr(at, end == std::string::npos ? end : end - at);
  }
  return {200, "sum(" + found + ")"};
}

// A chat with four message rows, a small window and a scripted summarizer, for a single test. The
// database is shared by the whole process, so each test must pass its own chat id: the row ids are
// built from it and the queries filter by it.
struct Harness {
  explicit Harness(
      std::string chat,
      ScriptedSummarizer::Script script = [](const std::string& user, bool merge, int) { return echo(user, merge); })
      : chat_id(std::move(chat)), provider(std::move(script)),
        env("MORVANE_BASE_URL_OPENROUTER", provider.base_url().c_str()) {
    database_file();
    // Thresholds of a 1,000-token model: 920, 940 and a payload cap of 950.
    window = cw::SlidingWindow::new_for_model("run-model", "", 1000);
    // The summarizer's model is named differently from the run's own, so a test can tell which of
    // the two ends up in a stored row. The visible summary is expected to carry "run-model".
    window.summarization_provider = "openrouter";
    window.summarization_model = "sum-model";
    // user u1 -> answer a0 -> user u2 -> the running answer ai-<chat>
    sql("INSERT INTO chats (id, title, updatedAt) VALUES ('" + chat_id +
        "', 'chat', 0);"
        "INSERT INTO messages (id, chat_id, role, parentId, timestamp, data) VALUES "
        "('u1-" +
        chat_id + "', '" + chat_id +
        "', 'user', NULL, 1, '{}'),"
        "('a0-" +
        chat_id + "', '" + chat_id + "', 'model', 'u1-" + chat_id +
        "', 2, '{}'),"
        "('u2-" +
        chat_id + "', '" + chat_id + "', 'user', 'a0-" + chat_id +
        "', 3, '{}'),"
        "('" +
        answer() + "', '" + chat_id + "', 'model', 'u2-" + chat_id + "', 4, '{}');");
  }

  std::string answer() const { return "ai-" + chat_id; }

  // Appends a turn with a stated token count, so the tests can place the window exactly against
  // its thresholds. Roles alternate by position, starting with the user.
  void add(std::string content, std::uint64_t tokens) {
    cw::Turn turn;
    turn.role = window.turns.size() % 2 == 0 ? "user" : "assistant";
    turn.content = std::move(content);
    // The counter is raised before use, so the first turn is "turn_1". These ids come back in the
    // checkpoint's list of summarised turns.
    turn.id = "turn_" + std::to_string(++window.turn_counter);
    turn.tokens = tokens;
    // Both totals are kept in step with the turns, as the window's figures must agree before a
    // pass starts. Six turns of 200 give 1200 active tokens, and the same total while there is no
    // summary.
    window.active_tokens += tokens;
    window.total_tokens = window.summary_tokens + window.active_tokens;
    window.turns.push_back(std::move(turn));
  }

  // Six turns of 200 tokens: over the hard limit, so the two newest stay.
  void fill() {
    for (const char* text : {"t1", "t2", "t3", "t4", "t5", "t6"})
      add(text, 200);
  }

  // Builds a new session on the harness's shared members for each call and hands over the mutex
  // unlocked. The result is the pass's own: true where the window was compressed, false where it
  // was left as it was.
  bool run(orchestrator::CompressionOptions options) {
    cw::SummarizerSession session{client, token, abort, recorder.emitter(), answer(), chat_id, clock};
    return orchestrator::run_context_compression(options, lock, window, session,
                                                 [](const morvane::providers::ProviderDef&) { return std::string(); });
  }

  // Looks only at what collect() has already gathered, so calling it earlier finds nothing.
  // Payloads come back in the order they were recorded.
  std::vector<json> events_of(std::string_view type) {
    std::vector<json> found;
    for (const auto& event : events)
      if (event["type"] == type)
        found.push_back(event["payload"]);
    return found;
  }

  // Sorts the recorded items by channel into agent events and toasts, and drops the rest. Call it
  // after run(), once the pass has emitted its events.
  void collect() {
    for (auto& item : recorder.take())
      if (item.event == "agent-event")
        events.push_back(std::move(item.payload));
      else if (item.event == "toast-event")
        toasts.push_back(std::move(item.payload));
  }

  std::string chat_id;
  ScriptedSummarizer provider;
  // Points the "openrouter" provider at the scripted summarizer. It must be declared after
  // provider, because members are initialised in declaration order and this one asks provider for
  // its address.
  morvane::test_support::ScopedEnv env;
  morvane::llm_test::EventRecorder recorder;
  std::vector<json> events;
  std::vector<json> toasts;
  std::shared_ptr<morvane::llm_test::RecordingClock> clock = std::make_shared<morvane::llm_test::RecordingClock>();
  // No test here raises this flag or cancels the token below, so the passes run to their own end.
  morvane::providers::AbortFlag abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<morvane::http::Client> client = std::make_shared<morvane::http::Client>();
  morvane::CancellationToken token;
  std::mutex lock;
  cw::SlidingWindow window = cw::SlidingWindow::new_for_model("run-model", "", 1000);
};

TEST(CompressionPass, AWindowThatNeedsNothingChangesNothing) {
  Harness h("quiet");
  h.add("a", 10);
  h.add("b", 10);
  // Two turns of 10 tokens are far below the lowest threshold of 920, so the pass returns false
  // without asking the summarizer.
  EXPECT_FALSE(h.run({}));
  h.collect();
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.provider.bodies().empty());
  // The four rows are the ones the harness inserted.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE chat_id = 'quiet';"), "4\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM context_window_state WHERE chat_id = 'quiet';"), "0\n");
}

TEST(CompressionPass, OnTheFirstRequestTheSummaryGoesBetweenTheUserMessageAndTheAnswer) {
  Harness h("first");
  h.fill();
  orchestrator::CompressionOptions options;
  options.current_loop = 1;
  // Given here but not expected to be used: the chat has an earlier answer, a0-first, and that
  // takes precedence as the checkpoint's parent.
  options.fallback_parent_id = "interaction-previous";
  options.current_task = "ship it";
  options.latest_request.timing = json{{"totalMs", 5}};

  EXPECT_TRUE(h.run(options));

  // The four oldest of the six turns are folded into one batch, so the script's "merged" reply
  // does not appear.
  EXPECT_EQ(h.window.checkpoint_summary, "sum(t1+t2+t3+t4)");
  // The task is not in the prompt on the first request.
  ASSERT_EQ(h.provider.bodies().size(), 1u);
  EXPECT_EQ(h.provider.bodies()[0]["messages"][0]["content"].get<std::string>().find("ship it"), std::string::npos);

  // The checkpoint hangs under the newest earlier answer, with the window's figures.
  const auto checkpoint = lines_of(
      sql("SELECT id, role, parentId, status, is_summary, ifnull(model, 'NULL'), content, "
          "json_extract(data, '$.trigger_reason'), json_extract(data, '$.cumulative_evicted_turn_count'), "
          "json_extract(data, '$.summarized_turn_ids') FROM messages WHERE chat_id = 'first' AND is_summary = 1;"));
  ASSERT_EQ(checkpoint.size(), 1u);
  // The middle of the id varies between runs, so the row is checked from both ends. The "NULL" in
  // the expected text is written by the query's ifnull, since the CLI would print a null column as
  // nothing.
  EXPECT_TRUE(checkpoint[0].starts_with("summary_")) << checkpoint[0];
  EXPECT_TRUE(checkpoint[0].ends_with("_first_1|system|a0-first|complete|1|NULL|sum(t1+t2+t3+t4)|hard_limit|4|"
                                      "[\"turn_1\",\"turn_2\",\"turn_3\",\"turn_4\"]"))
      << checkpoint[0];

  // The branch now reads u2 -> visible summary -> answer.
  const auto visible = lines_of(sql("SELECT id, role, parentId, is_summary, model, content, "
                                    "json_extract(data, '$.summarizationEvent'), "
                                    "json_extract(data, '$.summarizationData.evictedTurnCount'), "
                                    "json_extract(data, '$.usage.totalTokens'), "
                                    "json_array_length(data, '$.diagnostics'), "
                                    "json_extract(data, '$.diagnostics[0].type') "
                                    "FROM messages WHERE chat_id = 'first' AND id LIKE 'sumvis_%';"));
  ASSERT_EQ(visible.size(), 1u);
  // The id is cut out at the first column separator, both to compare the remaining columns and to
  // recognise it later as the answer's new parent.
  const std::string visible_id = visible[0].substr(0, visible[0].find('|'));
  EXPECT_TRUE(visible_id.ends_with("_first"));
  // The 0 is is_summary: the visible summary is an ordinary model message in the branch, which is
  // why the checkpoint query above, filtering on is_summary = 1, finds a single row.
  EXPECT_EQ(visible[0].substr(visible_id.size()),
            "|model|u2-first|0|run-model|sum(t1+t2+t3+t4)|1|4|15|1|summarization");
  EXPECT_EQ(sql("SELECT parentId FROM messages WHERE id = 'ai-first';"), visible_id + "\n");

  // The two turns kept and the four evicted add up to the six that were put in.
  EXPECT_EQ(sql("SELECT active_turn_count, trigger_reason, evicted_turn_count, model_name FROM context_window_state "
                "WHERE chat_id = 'first';"),
            "2|hard_limit|4|run-model\n");

  h.collect();
  const auto summaries = h.events_of("summarizationMessage");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["message_id"], visible_id);
  EXPECT_EQ(summaries[0]["evicted_turn_count"], 4);
  EXPECT_EQ(summaries[0]["tokens_after"], h.window.total_tokens);
  // 800 is the four evicted turns of 200 each. The expected figure is built from the window as it
  // stands after the pass, not from the 1200 tokens that fill() put in.
  EXPECT_EQ(summaries[0]["tokens_before"], h.window.total_tokens + 800);
  const auto updates = h.events_of("contextWindowUpdate");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["message_id"], "ai-first");
  EXPECT_EQ(updates[0]["active_turn_count"], 2);
  const auto diagnostics = h.events_of("diagnostics");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0]["step"], 0);
  EXPECT_EQ(diagnostics[0]["timing"]["chunk_count"], 0);
  // The 5 was passed in with the latest request's timing, so this event reports that request and
  // not the summarization.
  EXPECT_EQ(diagnostics[0]["timing"]["totalMs"], 5);
}

TEST(CompressionPass, WithoutAnEarlierAnswerTheCheckpointHangsUnderThePreviousInteraction) {
  Harness h("lonely");
  // The only model message left is the running answer itself, which does not count as an earlier
  // answer.
  sql("DELETE FROM messages WHERE id = 'a0-lonely';");
  h.fill();
  orchestrator::CompressionOptions options;
  options.fallback_parent_id = "interaction-previous";
  EXPECT_TRUE(h.run(options));
  EXPECT_EQ(sql("SELECT parentId FROM messages WHERE chat_id = 'lonely' AND is_summary = 1;"),
            "interaction-previous\n");
}

TEST(CompressionPass, LaterRequestsHangTheCheckpointUnderTheAnswerAndKeepTheBranch) {
  Harness h("later");
  h.fill();
  orchestrator::CompressionOptions options;
  // With 3 instead of 1 the summary belongs inside the running answer: the checkpoint hangs under
  // ai-later, no visible row is added and the answer keeps its parent u2-later.
  options.current_loop = 3;
  options.current_task = "ship it";
  EXPECT_TRUE(h.run(options));

  EXPECT_EQ(sql("SELECT parentId FROM messages WHERE chat_id = 'later' AND is_summary = 1;"), "ai-later\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE chat_id = 'later' AND id LIKE 'sumvis_%';"), "0\n");
  EXPECT_EQ(sql("SELECT parentId FROM messages WHERE id = 'ai-later';"), "u2-later\n");
  // Past the second request the summarizer is told the task.
  EXPECT_NE(h.provider.bodies().at(0)["messages"][0]["content"].get<std::string>().find("\"ship it\""),
            std::string::npos);
}

TEST(CompressionPass, WithPersistOffOnlyEventsAndTheWindowStateAreWritten) {
  Harness h("ephemeral");
  h.fill();
  orchestrator::CompressionOptions options;
  // The messages table stays at the harness's four rows, while the window state row and the
  // summarization event are still produced.
  options.persist = false;
  EXPECT_TRUE(h.run(options));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE chat_id = 'ephemeral';"), "4\n");
  EXPECT_EQ(sql("SELECT trigger_reason FROM context_window_state WHERE chat_id = 'ephemeral';"), "hard_limit\n");
  h.collect();
  EXPECT_EQ(h.events_of("summarizationMessage").size(), 1u);
}

TEST(CompressionPass, ASecondPassWithoutASummaryStoresNoCheckpoint) {
  // The summary is long enough to keep the window over its cap after the first pass: the second pass can only drop
  // a turn unsummarised, and the third finds nothing to take.
  auto& log =
      morvane::test_support::CapturedLog::of("app_lib::commands::agent::orchestrator", morvane::logger::Level::Warn);
  Harness h("twice", [](const std::string&, bool, int) {
    std::string text;
    for (int i = 0; i < 500; ++i)
      text += "word" + std::to_string(i) + " ";
    return SummarizerReply{200, text};
  });
  h.fill();

  // The first pass evicts four of the six turns with a summary, the second drops one without, and
  // the third evicts none and ends the loop, leaving one turn. The result is still true because
  // earlier passes changed the window.
  EXPECT_TRUE(h.run({}));

  h.collect();
  const auto statuses = h.events_of("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                         [](const json& s) { return s["message"] == "Continuing context compression (pass 2/10)..."; }),
            statuses.end());
  const auto summaries = h.events_of("summarizationMessage");
  ASSERT_EQ(summaries.size(), 2u);
  // A pass without a summary is still announced, under an id with its own prefix, but only the
  // first pass leaves a checkpoint row: two events against one row.
  EXPECT_TRUE(summaries[1]["message_id"].get<std::string>().starts_with("sumfail_"));
  EXPECT_EQ(summaries[1]["trigger_reason"], "defensive_cap (empty_summary)");
  EXPECT_EQ(summaries[1]["full_summary"], "");
  ASSERT_EQ(h.toasts.size(), 1u);
  EXPECT_EQ(h.toasts[0], (json{{"message", "⚠️ Context compressed (1 turns evicted) but summary was empty. No "
                                           "checkpoint saved."},
                               {"type", "warning"}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE chat_id = 'twice' AND is_summary = 1;"), "1\n");
  EXPECT_EQ(h.window.turns.size(), 1u);
  EXPECT_TRUE(log.contains("Summarization evicted 1 turns but produced empty summary (trigger=HardLimit)"));
  EXPECT_TRUE(log.contains("Summarization triggered but 0 turns evicted — stopping loop"));
}

TEST(CompressionPass, WhenEveryBatchFailsNothingIsStoredAndTheTurnsStay) {
  // Each request is refused with status 400, so there is no summary to put in place of the turns,
  // and evicting them would lose their content.
  Harness h("refused", [](const std::string&, bool, int) { return SummarizerReply{400, "refused"}; });
  h.fill();
  EXPECT_FALSE(h.run({}));
  EXPECT_EQ(h.window.turns.size(), 6u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE chat_id = 'refused';"), "4\n");
  h.collect();
  EXPECT_TRUE(h.events_of("summarizationMessage").empty());
}

} // namespace

namespace {

// Calls the diagnostics builder directly with hand-made figures, so it needs neither the harness
// nor the database.
TEST(SummarizationDiagnostics, OneStepPerRequestSharingTheSummarizationFigures) {
  cw::SummarizerDebugInfo map;
  map.batch_index = 0;
  map.batch_phase = "map";
  map.wall_clock_ms = 1200;
  map.request_payload = json{{"model", "m"}};
  map.response_headers = {{"x-request-id", "r1"}};
  map.usage.request_cost_usd = 0.25;
  // JSON has no infinity, so this value is used to check that a non-finite figure becomes null.
  map.usage.cache_savings_usd = std::numeric_limits<double>::infinity();
  cw::SummarizerDebugInfo reduce = map;
  // The index skips 1 on purpose of the check below: the second entry must report step 2, which
  // shows that the step is taken from batch_index and not from the position in the list.
  reduce.batch_index = 2;
  reduce.batch_phase = "reduce";
  reduce.usage.cache_savings_usd = 0.5;

  orchestrator::SummarizationFigures figures;
  figures.turn = 4;
  figures.full_summary = "all of it";
  figures.evicted_turn_count = 7;

  const auto steps = orchestrator::summarization_diagnostics({map, reduce}, figures);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["step"], 0);
  EXPECT_EQ(steps[1]["step"], 2);
  EXPECT_EQ(steps[0]["type"], "summarization");
  EXPECT_EQ(steps[0]["timing"],
            (json{{"totalMs", 1200}, {"cost", {{"request_cost_usd", 0.25}, {"cache_savings_usd", nullptr}}}}));
  // The comparison needs a real JSON null. A number holding infinity would only turn into null
  // when written out as text, and would not be equal here.
  EXPECT_EQ(steps[0]["cache_savings_usd"], nullptr);
  EXPECT_EQ(steps[1]["timing"]["cost"]["cache_savings_usd"], 0.5);
  EXPECT_EQ(steps[0]["responseHeaders"], (json{{"x-request-id", "r1"}}));
  const json& data = steps[1]["summarizationData"];
  // The trigger reason was left unset in the figures, and the cached token count in the usage. The
  // first comes out as empty text, the second as null.
  EXPECT_EQ(data["triggerReason"], "");
  EXPECT_EQ(data["fullSummary"], "all of it");
  EXPECT_EQ(data["turn"], 4);
  EXPECT_EQ(data["evictedTurnCount"], 7);
  EXPECT_EQ(data["summarizerUsage"]["cachedTokens"], nullptr);
  // The limit counts characters, not bytes. "é" takes two bytes in UTF-8, so a cut at seven bytes
  // would stop before the "w".
  EXPECT_EQ(orchestrator::first_characters("héllo wörld", 7), "héllo w");
}

} // namespace
