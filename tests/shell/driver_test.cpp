/*
 * Runs small apps on a HeadlessShell through run_headless_driver, feeds them JSON requests one per
 * line, and checks the lines that come back. Each test registers its own commands in a
 * command_hook, so an answer shows how the driver passed the call on and wrote the result. The
 * output is inspected only after the driver has returned, which happens once the input has ended.
 * Two tests take the lines as parsed by parse_lines and look answers up by id, since calls may
 * finish in another order; the written-text test compares raw lines, and the burst test walks the
 * parsed lines in output order.
 */
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/headless/driver.hpp"
#include "shell/headless/headless_shell.hpp"

namespace morvane::shell::headless {
namespace {

using nlohmann::json;

// Everything the driver wrote, one parsed line each; a line that is not JSON fails the test.
std::vector<json> parse_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions switched off, bad text gives a discarded value instead of a throw. EXPECT
    // does not stop the loop, so the value is still stored and indexes keep matching output lines.
    json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
    lines.push_back(parsed);
  }
  return lines;
}

// Requires "ok" or "err" beside the id, so another kind of line cannot pass for an answer. Having
// no answer is left to the caller, which sees an empty optional. A duplicate fails through EXPECT,
// because ASSERT needs a function returning void.
std::optional<json> answer_for(const std::vector<json>& lines, const json& id) {
  std::optional<json> found;
  for (auto& line : lines) {
    if (line.contains("id") && line["id"] == id && (line.contains("ok") || line.contains("err"))) {
      EXPECT_FALSE(found) << "two answers for id " << id;
      found = line;
    }
  }
  return found;
}

TEST(HeadlessDriver, LineProtocolEndToEnd) {
  std::mutex mutex;
  std::vector<std::string> trail; // window and run events, and what core listeners heard, in order
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    trail.push_back(std::move(what));
  };

  auto shell = std::make_shared<HeadlessShell>();
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .window(WindowConfig{"metadata-window", "Metadata"})
                .restart_by_exec(false)
                .setup([&](const AppHandle& app) -> Result<void> {
                  // The compact dump makes the payload part of the trail entry, so the comparison
                  // at the end checks what was delivered as well as when.
                  app.listen("ui-saved", [&](const json& payload) { note("heard " + payload.dump()); });
                  return {};
                })
                .on_window_event([&](const AppHandle& app, const WindowEvent& event) {
                  // Any kind other than close_requested is noted as destroyed, so an unexpected
                  // kind would show up as an extra entry in the trail.
                  bool close = event.kind == WindowEventKind::close_requested;
                  note(event.label + (close ? " close" : " destroyed"));
                  if (close && event.label == "main")
                    app.emit("main-window-closing", nullptr);
                })
                .on_run_event([&](const AppHandle&, const RunEvent& event) {
                  if (event.kind == RunEventKind::exit_requested)
                    note("exit requested");
                  if (event.kind == RunEventKind::exit)
                    note("exit");
                })
                .command_hook([](Invocation call) {
                  // The return value tells whether the hook took the call. It returns true even
                  // after a rejection; false leaves the call to the shell, which for id 5 ends in
                  // "Command no_such_command not found".
                  if (call.name() == "echo") {
                    // Echoes what the driver filled in. Id 2 gives neither window nor args, and
                    // the expected answer shows the defaults: window "main" and an empty object.
                    call.resolve(json{{"window", call.window()}, {"args", call.json()}});
                  } else if (call.name() == "size") {
                    // Answers with the bytes as text, not their count, so id "three" proves the
                    // base64 was decoded before the hook saw it: "hello world" comes back.
                    call.resolve(call.is_bytes() ? json(std::string(call.bytes().begin(), call.bytes().end()))
                                                 : json("not bytes"));
                  } else if (call.name() == "stream") {
                    // The argument is only a channel's name; looking it up can fail, and then the
                    // comma expression rejects the call and still returns true, as the call has
                    // been dealt with.
                    auto channel = call.channel(call.json().value("onEvent", ""));
                    if (!channel)
                      return call.reject(channel.error().message), true;
                    channel->send(json{{"n", 1}});
                    channel->send(json{{"n", 2}});
                    call.resolve("streamed");
                  } else if (call.name() == "broadcast") {
                    call.app().emit("ping", json{{"x", 1}});
                    call.resolve(nullptr);
                  } else if (call.name() == "slow") {
                    // Still running when the input ends: its answer must come out before the close.
                    std::thread([call] {
                      // The thread owns a copy of the call, because the hook has returned long
                      // before the sleep is over. Capturing by reference would leave it with a
                      // dead parameter.
                      std::this_thread::sleep_for(std::chrono::milliseconds(150));
                      call.resolve("slow done");
                    }).detach();
                  } else {
                    return false;
                  }
                  return true;
                })
                .build(shell);

  // Good and bad lines are mixed so that a bad one is shown not to stop those after it. The blank
  // line gets no answer: just two null-id answers are expected, for the plain text and for the
  // array. Id 10 is refused for carrying both "args" and "bytes".
  std::istringstream in(R"({"id":1,"cmd":"echo","args":{"chatId":"c1"}}
this is not json
[1,2,3]

{"id":2,"cmd":"echo"}
{"id":"three","cmd":"size","bytes":"aGVsbG8gd29ybGQ="}
{"id":4,"cmd":"echo","window":"ghost"}
{"id":5,"cmd":"no_such_command"}
{"id":6,"cmd":"stream","args":{"onEvent":"__CHANNEL__:9"}}
{"id":7,"cmd":"broadcast","window":"metadata-window"}
{"id":8,"cmd":"size","bytes":"not*base64"}
{"id":9,"args":{}}
{"id":10,"cmd":"echo","args":{},"bytes":""}
{"emit":"ui-saved","payload":{"dirty":false}}
{"id":11,"cmd":"slow"}
)");
  std::ostringstream out;
  auto result = run_headless_driver(app, in, out);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, 0);

  auto lines = parse_lines(out.str());
  struct Expected {
    json id;
    const char* key;
    json value;
  };
  // Rows are matched by id, so their order says nothing about output order. A braced list of pairs
  // that start with a string becomes a JSON object, and nullptr becomes JSON null, which is what
  // "broadcast" resolves with.
  for (const Expected& e : std::vector<Expected>{
           {1, "ok", {{"window", "main"}, {"args", {{"chatId", "c1"}}}}},
           {2, "ok", {{"window", "main"}, {"args", json::object()}}},
           {"three", "ok", "hello world"},
           {4, "err", "window `ghost` not found"},
           {5, "err", "Command no_such_command not found"},
           {6, "ok", "streamed"},
           {7, "ok", nullptr},
           {8, "err", "\"bytes\" must be a base64 text"},
           {9, "err", "a call needs \"cmd\" as a text"},
           {10, "err", "a call carries either \"args\" or \"bytes\", not both"},
           {11, "ok", "slow done"},
       }) {
    auto answer = answer_for(lines, e.id);
    ASSERT_TRUE(answer) << "no answer for id " << e.id;
    // Two members means the id plus either "ok" or "err", so an answer carrying both, or any extra
    // field, fails.
    EXPECT_EQ(answer->size(), 2u) << *answer;
    EXPECT_EQ((*answer)[e.key], e.value) << *answer;
  }

  // Malformed lines answer with a null id and go on.
  std::vector<json> null_ids;
  for (auto& line : lines) {
    // The contains check has to come first: operator[] on a mutable object inserts a missing key
    // as null, and every event line would then count as a null-id answer.
    if (line.contains("id") && line["id"].is_null())
      null_ids.push_back(line["err"]);
  }
  ASSERT_EQ(null_ids.size(), 2u);
  EXPECT_TRUE(null_ids[0].get<std::string>().starts_with("malformed line: expected ident at line 1 column 2"))
      << null_ids[0];
  EXPECT_EQ(null_ids[1], "a line must be a JSON object");

  // Channel messages, in order, before the answer of their call.
  std::vector<std::size_t> positions;
  std::size_t answer6 = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("channel")) {
      EXPECT_EQ(lines[i]["channel"], "__CHANNEL__:9");
      // The count of messages seen so far gives the expected number: 1 for the first, 2 for the
      // second, so swapped messages fail.
      EXPECT_EQ(lines[i]["payload"]["n"], positions.size() + 1);
      positions.push_back(i);
    }
    if (lines[i].contains("id") && lines[i]["id"] == 6)
      answer6 = i;
  }
  ASSERT_EQ(positions.size(), 2u);
  // If id 6 had no answer, answer6 would still be 0 and this would fail too, since the second
  // message cannot sit before index 0.
  EXPECT_LT(positions.back(), answer6);

  // Events: one line per window reached; the close handler's event goes out while the window exists; the main page's
  // own event reaches the other window only.
  std::multiset<std::string> events;
  for (auto& line : lines) {
    if (line.contains("event"))
      events.insert(line["event"].get<std::string>() + "@" + line["window"].get<std::string>());
  }
  // A multiset ignores order but keeps duplicates, so an event delivered twice to one window
  // fails. Five are expected: two for "ping", two for the closing event and one for "ui-saved".
  EXPECT_EQ(events, (std::multiset<std::string>{"ping@main", "ping@metadata-window", "main-window-closing@main",
                                                "main-window-closing@metadata-window", "ui-saved@metadata-window"}));
  for (auto& line : lines) {
    if (line.contains("event") && line["event"] == "ping") {
      EXPECT_EQ(line["payload"], (json{{"x", 1}}));
    }
  }

  // End of input: every call answered, then the main window's close request, then the exit path.
  EXPECT_EQ(lines.back().value("event", ""), "main-window-closing");
  std::lock_guard lock(mutex);
  // Only the main window leaves close and destroyed entries; notes for "metadata-window" would
  // break the comparison.
  EXPECT_EQ(trail, (std::vector<std::string>{"heard {\"dirty\":false}", "main close", "main destroyed",
                                             "exit requested", "exit"}));
}

// Answers and events given as written text reach the interface byte for byte (a record's fields in declaration
// order, not sorted as a value tree would have them); core listeners still get a value.
TEST(HeadlessDriver, WrittenTextKeepsItsKeyOrderOnTheLine) {
  // A promise takes one value, so a second delivery would throw from set_value. It is declared
  // before the app and therefore outlives the listener that refers to it.
  std::promise<json> heard;
  auto shell = std::make_shared<HeadlessShell>();
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .window(WindowConfig{"metadata-window", "Metadata"})
                .restart_by_exec(false)
                .setup([&](const AppHandle& app) -> Result<void> {
                  app.listen("to-one", [&](const json& payload) { heard.set_value(payload); });
                  return {};
                })
                .command_hook([](Invocation call) {
                  if (call.name() != "record")
                    return false;
                  call.app().emit_text("to-all", R"({"zeta":1,"alpha":{"y":2,"x":[true,null]}})");
                  call.app().emit_to_text("metadata-window", "to-one", R"({"b":"\u00e9","a":1.5})");
                  call.resolve_text(R"({"userMsgId":"u-1","aiMsgId":"a-1"})");
                  return true;
                })
                .build(shell);
  std::istringstream in(R"({"id":1,"cmd":"record"}
)");
  std::ostringstream out;
  ASSERT_TRUE(run_headless_driver(app, in, out));

  std::vector<std::string> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) {
    if (line.find("main-window-closing") == std::string::npos)
      lines.push_back(line);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"event":"to-all","window":"main","payload":{"zeta":1,"alpha":{"y":2,"x":[true,null]}}})",
                R"({"event":"to-all","window":"metadata-window","payload":{"zeta":1,"alpha":{"y":2,"x":[true,null]}}})",
                R"({"event":"to-one","window":"metadata-window","payload":{"b":"\u00e9","a":1.5}})",
                R"({"id":1,"ok":{"userMsgId":"u-1","aiMsgId":"a-1"}})",
            }));
  // The future may be taken after the value was set, as the shared state keeps it. The time limit
  // turns a listener that never ran into a failure instead of a hang.
  auto listened = heard.get_future();
  ASSERT_EQ(listened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(listened.get(), (json{{"a", 1.5}, {"b", "\u00e9"}}));
}

// Lines read from a descriptor arrive in pieces of any size: a line longer than one read, and several lines in one
// read after it, are each handled once and whole.
TEST(HeadlessDriver, LinesAcrossAndWithinReadsFromADescriptor) {
  auto shell = std::make_shared<HeadlessShell>();
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .restart_by_exec(false)
                .command_hook([](Invocation call) {
                  if (call.name() != "length")
                    return false;
                  call.resolve(call.json().value("text", std::string()).size());
                  return true;
                })
                .build(shell);
  // The first line is over 300,000 characters, to span several reads; the last has no newline, so
  // end of file must also finish a line. Each answer is the length of the text, so split or joined
  // lines would give a wrong number.
  const std::string input = R"({"id":1,"cmd":"length","args":{"text":")" + std::string(300'000, 'x') + "\"}}\n" +
                            R"({"id":2,"cmd":"length","args":{"text":"ab"}})" + "\n" +
                            R"({"id":3,"cmd":"length","args":{"text":"abc"}})";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: a pipe holds far less than this input, so a write made before
  // the driver starts reading would block forever.
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      // A write may take fewer bytes than offered, so the loop goes on from what was accepted.
      // Closing the write end afterwards is what gives the driver its end of input.
      const ssize_t put = ::write(fds[1], input.data() + done, input.size() - done);
      if (put <= 0)
        break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
  });
  std::ostringstream out;
  // The read end stays open until the writer has joined, because writing to a pipe with no reader
  // raises SIGPIPE.
  auto result = run_headless_driver(app, fds[0], out);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(result) << result.error().message;

  auto lines = parse_lines(out.str());
  for (auto [id, length] : {std::pair{1, 300'000}, std::pair{2, 2}, std::pair{3, 3}}) {
    auto answer = answer_for(lines, id);
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ((*answer)["ok"], length) << id;
  }
}

// Calls answered at once on their own threads, each after a run of events: every line comes out whole, each call's
// events in the order it emitted them and before its answer, and each call is answered once, whichever thread
// writes the line.
TEST(HeadlessDriver, ConcurrentAnswersKeepTheirEventsBeforeThemAndEveryLineWhole) {
  // Being constexpr, these can be used inside the hook without a capture. With one window each
  // emit gives one line, so 8 calls make 1,600 event lines and 8 answers.
  constexpr int kCalls = 8;
  constexpr int kEvents = 200;
  constexpr std::size_t kLongEventFiller = 50'000;
  auto shell = std::make_shared<HeadlessShell>();
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .restart_by_exec(false)
                .command_hook([](Invocation call) {
                  if (call.name() != "burst")
                    return false;
                  const int n = call.json().value("n", -1);
                  for (int k = 0; k < kEvents; ++k) {
                    json step{{"call", n}, {"k", k}};
                    // Some lines are long enough to be queued apart from the short ones around them.
                    if (k % 10 == 9)
                      step["filler"] = std::string(kLongEventFiller, 'y');
                    call.app().emit_text("burst-step", step.dump());
                  }
                  call.resolve_text(json{{"call", n}, {"filler", std::string(200'000, 'x')}}.dump());
                  return true;
                })
                .build(shell);
  std::string input;
  // The id and the argument n are the same number, which lets the checks tie an event's "call" to
  // the answer's "id".
  for (int n = 0; n < kCalls; ++n)
    input += json{{"id", n}, {"cmd", "burst"}, {"args", {{"n", n}}}}.dump() + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  ASSERT_TRUE(run_headless_driver(app, in, out));

  std::vector<int> next_step(kCalls, 0);
  std::vector<bool> answered(kCalls, false);
  for (const auto& line : parse_lines(out.str())) {
    if (line.value("event", "") == "burst-step") {
      const int n = line["payload"]["call"];
      EXPECT_FALSE(answered[n]) << "an event of call " << n << " after its answer";
      // Counts per call, because lines of different calls may interleave freely. A lost, repeated
      // or swapped event makes k differ from the count: if step 4 went missing, step 5 would
      // arrive where 4 is expected.
      const int k = next_step[n]++;
      EXPECT_EQ(line["payload"]["k"], k) << "call " << n;
      // Steps 9, 19 and so on up to 199 carry the filler, 20 in each call; for the others the
      // missing key reads as an empty text of size 0.
      EXPECT_EQ(line["payload"].value("filler", "").size(), k % 10 == 9 ? kLongEventFiller : 0u) << "call " << n;
    } else if (line.contains("ok")) {
      const int n = line["id"];
      EXPECT_FALSE(answered[n]) << "call " << n << " answered twice";
      answered[n] = true;
      EXPECT_EQ(line["ok"]["call"], n);
      EXPECT_EQ(line["ok"]["filler"].get_ref<const std::string&>().size(), 200'000u);
    }
  }
  for (int n = 0; n < kCalls; ++n) {
    EXPECT_TRUE(answered[n]) << n;
    // The running check cannot notice events missing from the end of a call, so the total is
    // compared as well.
    EXPECT_EQ(next_step[n], kEvents) << n;
  }
}

} // namespace
} // namespace morvane::shell::headless
