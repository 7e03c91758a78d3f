/*
 * Runs the shell without a real screen and checks commands, state, channels, events, windows,
 * menus and the run cycle. Most tests configure a Builder, start it in a Harness, act through an
 * AppHandle or the headless shell, and then inspect answers or recorded effects. Callbacks may run
 * on other threads than the test body, so records they share are kept behind a mutex, and effects
 * that come without an answer are polled for with eventually. Answers to commands arrive through
 * futures, which also serve as the point after which earlier channel messages must be visible.
 */
#include <atomic>
#include <latch>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace morvane::shell {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::Harness;

// An answer without text becomes the string "no value", so a comparison fails with a readable
// message instead of touching an absent value.
json value_of(const Answer& answer) {
  return answer.text ? answer.value() : json("no value");
}

// --- Command calls and the answer slot ------------------------------------------------------------

struct SlotCase {
  const char* command;
  bool ok;
  // Holds the resolved value when ok is true and the rejection text when it is false.
  json expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in failure
// messages.
void PrintTo(const SlotCase& c, std::ostream* os) {
  *os << c.command;
}

class AnswerSlotTest : public ::testing::TestWithParam<SlotCase> {};

// One hook covers every way a handler can treat its slot; each call must get exactly one answer.
bool slot_hook(Invocation call) {
  const std::string& name = call.name();
  if (name == "resolve_twice") {
    // The first answer wins: the caller sees 1, and both later attempts report false without
    // changing it.
    EXPECT_TRUE(call.resolve(1));
    EXPECT_FALSE(call.resolve(2));
    EXPECT_FALSE(call.reject("late"));
    return true;
  }
  if (name == "reject_then_resolve") {
    // The same rule the other way round: after a rejection, a resolve is refused and the caller
    // gets "it failed".
    EXPECT_TRUE(call.reject("it failed"));
    EXPECT_FALSE(call.resolve(3));
    return true;
  }
  if (name == "dropped")
    return true; // taken, never answered, every copy gone
  if (name == "later") {
    // Answered from another task after the hook returned, as asynchronous commands do.
    AnswerSlot slot = call.answer();
    // The slot is captured by value because the Invocation is gone once the hook has returned.
    // This copy is what keeps the call open, so it is not taken for a dropped one.
    std::thread([slot] {
      // Gives the hook time to return first, so the answer really does come late.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      slot.resolve("late answer");
    }).detach();
    return true;
  }
  // False means the hook does not know the command, and the shell then rejects the call with its
  // own "not found" text.
  return false;
}

TEST_P(AnswerSlotTest, EveryCallIsAnsweredExactlyOnce) {
  Harness harness;
  harness.start(Builder().command_hook(slot_hook));
  auto future = harness.call(GetParam().command, json::object());
  // Waiting on the future covers the immediate and the late answers alike.
  Answer answer = Harness::wait(future);
  EXPECT_EQ(answer.ok, GetParam().ok);
  EXPECT_EQ(value_of(answer), GetParam().expected);
}

// "dropped" and "not_in_table" both end in a rejection made by the shell, but for different
// reasons: the first was accepted and lost its last slot copy unanswered, the second was never
// accepted.
INSTANTIATE_TEST_SUITE_P(Shell, AnswerSlotTest,
                         ::testing::Values(SlotCase{"resolve_twice", true, 1},
                                           SlotCase{"reject_then_resolve", false, "it failed"},
                                           SlotCase{"dropped", false, "command `dropped` ended without an answer"},
                                           SlotCase{"later", true, "late answer"},
                                           SlotCase{"not_in_table", false, "Command not_in_table not found"}));

// One command blocks its thread while twenty others are sent. They must all be answered while the
// first is still held, which shows that a synchronous handler does not block the rest.
TEST(CommandBridge, HookRunsOffTheMainThreadAndSlowCallsDelayNobody) {
  Harness harness;
  std::latch slow_started(1);
  std::atomic<bool> release{false};
  std::mutex threads_mutex;
  std::vector<std::thread::id> hook_threads;
  harness.start(Builder().command_hook([&](Invocation call) {
    {
      // Hook runs overlap in this test, so the shared list needs the lock. The inner scope frees
      // it before the slow command starts to wait; otherwise the quick ones would block here.
      std::lock_guard lock(threads_mutex);
      hook_threads.push_back(std::this_thread::get_id());
    }
    if (call.name() == "slow") {
      // A synchronous command that holds its thread until told to go.
      slow_started.count_down();
      while (!release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The comma operator discards what resolve returns, and the hook returns true to say it took
      // the call.
      return call.resolve("slow done"), true;
    }
    return call.resolve(call.json()), true;
  }));

  auto slow = harness.call("slow", json::object());
  // Without this wait the quick calls could finish before the slow one had even begun, and the
  // test would prove nothing.
  slow_started.wait();
  std::vector<std::future<Answer>> quick;
  for (int i = 0; i < 20; ++i)
    quick.push_back(harness.call("quick", json{{"i", i}}));
  for (int i = 0; i < 20; ++i) {
    Answer answer = Harness::wait(quick[i]);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(value_of(answer), (json{{"i", i}}));
  }
  // A wait of zero only looks at the state: the slow call must still be open after all twenty
  // answers.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before the wait below, since the slow handler loops until it sees this flag.
  release = true;
  EXPECT_EQ(value_of(Harness::wait(slow)), "slow done");

  std::lock_guard lock(threads_mutex);
  for (auto id : hook_threads)
    EXPECT_NE(id, harness.main_thread());
}

TEST(CommandBridge, PayloadsArriveAsJsonOrBytesWithTheCallingWindow) {
  Harness harness;
  harness.start(Builder().window(WindowConfig{"task-window", "Tasks"}).command_hook([](Invocation call) {
    // The handler sends back what it saw, so the test can check the window label and the payload
    // kind from the answer.
    json seen{{"window", call.window()}, {"bytes", call.is_bytes()}};
    if (call.is_bytes()) {
      seen["size"] = call.bytes().size();
      // Together with the size, the last byte shows that the payload arrived whole.
      seen["last"] = call.bytes().back();
    } else {
      seen["args"] = call.json();
    }
    call.resolve(seen);
    return true;
  }));
  auto json_call = harness.call("look", json{{"chatId", "c1"}}, "task-window");
  EXPECT_EQ(value_of(Harness::wait(json_call)),
            (json{{"window", "task-window"}, {"bytes", false}, {"args", {{"chatId", "c1"}}}}));

  // 3 MiB, that is 3145728 bytes, all 7 except a final 42. A payload cut short or padded would
  // change the size or the last byte reported.
  Bytes bytes(3 * 1024 * 1024, 7);
  bytes.back() = 42;
  // A promise cannot be copied, so the callback and the test share one through a shared pointer.
  auto promise = std::make_shared<std::promise<Answer>>();
  ASSERT_TRUE(harness.shell->call_bytes("main", "look", bytes, [promise](Answer a) { promise->set_value(a); }));
  auto future = promise->get_future();
  EXPECT_EQ(value_of(Harness::wait(future)),
            (json{{"window", "main"}, {"bytes", true}, {"size", bytes.size()}, {"last", 42}}));

  // A call from an unknown window is refused at once by the return value.
  EXPECT_FALSE(harness.shell->call("ghost", "look", json::object(), [](Answer) {}));
}

// --- State registry -------------------------------------------------------------------------------

struct Counter {
  explicit Counter(int start) : value(start) {}
  // Atomic because command handlers run off the main thread while the test reads the value from
  // its own.
  std::atomic<int> value;
};
struct NeverRegistered {};

TEST(StateRegistry, OneObjectPerTypeAndANamedFailureForMissingState) {
  Harness harness;
  harness.start(Builder()
                    .setup([](const AppHandle& app) -> Result<void> {
                      // The arguments are passed on to the constructor, so the counter starts at
                      // 5.
                      EXPECT_TRUE(app.manage<Counter>(5));
                      EXPECT_FALSE(app.manage<Counter>(9)); // the first object stays
                      return {};
                    })
                    .command_hook([](Invocation call) {
                      if (call.name() == "count") {
                        auto counter = call.state<Counter>("counter");
                        if (!counter)
                          return call.reject(counter.error().message), true;
                        // Increments before answering, so the first call gives 6. Had the second
                        // manage call replaced the object, it would give 10.
                        return call.resolve(++(*counter)->value), true;
                      }
                      auto missing = call.state<NeverRegistered>("registry");
                      if (!missing)
                        call.reject(missing.error().message);
                      return true;
                    }));
  auto first = harness.call("count", json::object());
  EXPECT_EQ(value_of(Harness::wait(first)), 6);
  // The handle sees the same object that the command changed, not a copy.
  EXPECT_EQ(harness.handle().state<Counter>().value.load(), 6);
  // try_state reports missing state as a null pointer, while the lookup on a call gives an error
  // with a text.
  EXPECT_EQ(harness.handle().try_state<NeverRegistered>(), nullptr);

  // The message must name both the key the handler passed, "registry", and the command that was
  // called, "get_status".
  auto missing = harness.call("get_status", json::object());
  EXPECT_EQ(value_of(Harness::wait(missing)),
            "state not registered for key `registry` on command `get_status`; register it with manage() before the "
            "interface calls this command");
}

// --- Channels -------------------------------------------------------------------------------------

TEST(Channels, ReferenceTexts) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // Ids are unsigned 32-bit numbers: 4294967295 is the largest accepted, and one more is refused
  // instead of wrapping to 0. The prefix is case-sensitive, and digits must follow it to the end
  // of the text.
  for (const Case& c : std::vector<Case>{{"__CHANNEL__:7", 7},
                                         {"__CHANNEL__:4294967295", 4294967295u},
                                         {"__CHANNEL__:4294967296", std::nullopt},
                                         {"__CHANNEL__:", std::nullopt},
                                         {"__CHANNEL__:1a", std::nullopt},
                                         {"__CHANNEL__:-1", std::nullopt},
                                         {"__channel__:1", std::nullopt},
                                         {"", std::nullopt}}) {
    auto parsed = parse_channel_reference(c.text);
    if (c.id) {
      // A failed parse turns into 0, which is not the id of any accepted case here, so it cannot
      // pass by accident.
      EXPECT_EQ(parsed.value_or(0), *c.id) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, std::string("invalid channel value `") + c.text +
                                            "`, expected a string in the `__CHANNEL__:ID` format");
    }
  }
}

TEST(Channels, MessagesReachTheCallingWindowInOrderBeforeTheAnswer) {
  Harness harness;
  harness.start(Builder().window(WindowConfig{"git-window", "Git"}).command_hook([](Invocation call) {
    // The page passes a channel as an ordinary string argument, and the handler turns it into a
    // channel tied to the calling window.
    auto channel = call.channel(call.json().at("onEvent").get<std::string>());
    if (!channel)
      return call.reject(channel.error().message), true;
    // All fifty messages are sent before the call is resolved, so a caller that has its answer can
    // rely on having every chunk.
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(channel->send(json{{"chunk", i}}));
    call.resolve("streamed");
    return true;
  }));
  auto answer = harness.call("proxy_request", json{{"onEvent", "__CHANNEL__:12"}}, "git-window");
  EXPECT_EQ(value_of(Harness::wait(answer)), "streamed");

  // No polling is needed: the answer has arrived, so the deliveries must already be there, in the
  // order they were sent.
  auto deliveries = harness.shell->take_deliveries();
  ASSERT_EQ(deliveries.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(deliveries[i].window, "git-window");
    EXPECT_EQ(deliveries[i].kind, Delivery::Kind::channel);
    EXPECT_EQ(deliveries[i].channel, 12u);
    EXPECT_EQ(json::parse(deliveries[i].payload), (json{{"chunk", i}}));
  }

  // A malformed reference makes the channel lookup fail, and the handler passes that text on as
  // its rejection.
  auto bad = harness.call("proxy_request", json{{"onEvent", "stream-1"}});
  EXPECT_EQ(value_of(Harness::wait(bad)),
            "invalid channel value `stream-1`, expected a string in the `__CHANNEL__:ID` format");
}

// --- Events and listeners -------------------------------------------------------------------------

TEST(Events, WindowsAndListenersHearEmitsInOrderAndInterfaceEventsReachListenersAndOtherWindows) {
  Harness harness;
  harness.start(Builder().window(WindowConfig{"trash-window", "Trash"}).window(WindowConfig{"git-window", "Git"}));
  AppHandle app = harness.handle();

  std::mutex mutex;
  std::vector<json> heard;
  std::vector<json> other;
  // The returned id is kept because the last part of the test removes this listener.
  ListenerId id = app.listen("log://log", [&](const json& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
  });
  app.listen("ui-ready", [&](const json& payload) {
    std::lock_guard lock(mutex);
    other.push_back(payload);
  });

  for (int i = 0; i < 200; ++i)
    app.emit("log://log", json{{"message", i}});
  // Aimed at one window, yet listeners inside the application hear it too.
  app.emit_to("git-window", "log://log", json{{"message", 200}});
  // No window has this label, so no window receives it, but the listeners still do. That makes 200
  // + 1 + 1 = 202 payloads heard.
  app.emit_to("no-such-window", "log://log", json{{"message", 201}});
  harness.shell->emit_from_interface("main", "ui-ready", json{{"from", "page"}});
  app.emit("not-listened", 1);

  // Listeners run on a thread of their own, so the counts are polled until both lists are
  // complete.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() == 202 && other.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    // The numbers 0 to 201 must appear in the order of the emits, whichever way each was
    // addressed.
    for (int i = 0; i < 202; ++i)
      EXPECT_EQ(heard[i], (json{{"message", i}}));
    EXPECT_EQ(other[0], (json{{"from", "page"}}));
  }

  auto deliveries = harness.shell->take_deliveries();
  std::map<std::string, int> per_window;
  std::map<std::string, int> page_event;
  for (auto& delivery : deliveries) {
    if (delivery.event == "log://log")
      ++per_window[delivery.window];
    if (delivery.event == "ui-ready")
      ++page_event[delivery.window];
  }
  // Each window got the 200 broadcasts, and git-window also the one addressed to it, which makes
  // 201. The payload for the unknown window adds to no count.
  EXPECT_EQ(per_window, (std::map<std::string, int>{{"main", 200}, {"trash-window", 200}, {"git-window", 201}}));
  // A page's event reaches the other windows, not its own page back (that page delivered it itself).
  EXPECT_EQ(page_event, (std::map<std::string, int>{{"trash-window", 1}, {"git-window", 1}}));

  app.unlisten(id);
  app.emit("log://log", json{{"message", "after"}});
  app.emit("ui-ready", 2); // a marker that the first event has been through the listener thread
  // The second list grows from 1 to 2 only when the marker arrives. Checking the first list
  // without this wait could succeed merely because the event was still on its way.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return other.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard.size(), 202u);
}

TEST(Events, PayloadsWithInvalidUtf8AreReplacedNotFatal) {
  Harness harness;
  harness.start(Builder());
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library throws on it when it writes
  // text in its default strict mode.
  harness.handle().emit("log://log", json{{"message", std::string("bad \xff byte")}});
  auto deliveries = harness.shell->take_deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it is untouched.
  EXPECT_EQ(json::parse(deliveries[0].payload)["message"], "bad \xEF\xBF\xBD byte");
}

// --- Window events --------------------------------------------------------------------------------

TEST(WindowEvents, HandlersRunOnTheMainThreadInRegistrationOrder) {
  Harness harness;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // Makes a handler that records its own number. The index is captured by value because the
  // parameter ends when this outer lambda returns, while the records outlive it and are captured
  // by reference.
  auto handler = [&](int index) {
    return [&, index](const AppHandle&, const WindowEvent& event) {
      std::lock_guard lock(mutex);
      calls.push_back(std::to_string(index) + " " + event.label + " " +
                      (event.kind == WindowEventKind::close_requested ? "close" : "destroyed"));
      threads.push_back(std::this_thread::get_id());
    };
  };
  harness.start(Builder()
                    .window(WindowConfig{"tools-window", "Tools"})
                    .window(WindowConfig{"storage-window", "Storage"})
                    .on_window_event(handler(1))
                    .on_window_event(handler(2))
                    .on_window_event(handler(3)));
  AppHandle app = harness.handle();

  // A close request passes through all three handlers first, and the window is then destroyed,
  // which calls them again: six entries. Destroying a window directly skips the request and gives
  // three, so nine are expected.
  ASSERT_TRUE(app.close_window("tools-window"));
  ASSERT_TRUE(app.destroy_window("storage-window"));
  EXPECT_FALSE(app.close_window("never-made"));
  // The windows go away asynchronously, so the test waits until only main is left.
  ASSERT_TRUE(eventually([&] { return app.windows() == std::vector<std::string>{"main"}; }));

  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"1 tools-window close", "2 tools-window close", "3 tools-window close",
                                             "1 tools-window destroyed", "2 tools-window destroyed",
                                             "3 tools-window destroyed", "1 storage-window destroyed",
                                             "2 storage-window destroyed", "3 storage-window destroyed"}));
  for (auto id : threads)
    EXPECT_EQ(id, harness.main_thread());
}

TEST(Windows, LabelsAreUniqueAndChangesReachTheRecord) {
  Harness harness;
  harness.start(Builder());
  AppHandle app = harness.handle();
  // The third field is the page address, checked further down in the window's record.
  EXPECT_TRUE(app.create_window(WindowConfig{"flowchart-window", "Flowchart", "index.html#flowchart"}));
  // The label is the identity of a window, so a second one with the same label is refused even
  // though its title differs.
  auto again = app.create_window(WindowConfig{"flowchart-window", "Again"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window labelled `flowchart-window` already exists");
  EXPECT_TRUE(app.set_background_color("main", Rgba{15, 23, 42, 255}));
  EXPECT_TRUE(app.set_title("flowchart-window", "Flow"));
  EXPECT_FALSE(app.set_background_color("nowhere", Rgba{}));
  EXPECT_TRUE(app.focus_window("flowchart-window"));
  EXPECT_TRUE(app.focus_window("main"));
  auto nowhere = app.focus_window("nowhere");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "window `nowhere` not found");

  // The changes reach the window records later than the calls return, so all of them are awaited
  // together before the exact values are compared.
  ASSERT_TRUE(eventually([&] {
    auto main = harness.shell->window("main");
    auto flow = harness.shell->window("flowchart-window");
    return main && main->background && flow && flow->config.title == "Flow" && harness.shell->focused().size() == 2;
  }));
  EXPECT_EQ(*harness.shell->window("main")->background, (Rgba{15, 23, 42, 255}));
  EXPECT_EQ(harness.shell->window("flowchart-window")->config.url, "index.html#flowchart");
  // Focus requests are recorded in order, and the failed one for "nowhere" leaves no entry.
  EXPECT_EQ(harness.shell->focused(), (std::vector<std::string>{"flowchart-window", "main"}));
}

// --- Menus ----------------------------------------------------------------------------------------

TEST(Menus, CheckItemsAreSharedBetweenTheBarAndKeptCopies) {
  const std::vector<std::pair<std::string, std::string>> panels = {{"panel_tasks", "Tasks"},
                                                                   {"panel_trash", "Trash"},
                                                                   {"panel_tools", "Tools"},
                                                                   {"panel_storage", "Storage"},
                                                                   {"panel_watcher", "Watcher"},
                                                                   {"panel_checkpoints", "Checkpoints"},
                                                                   {"panel_flowchart", "Flowchart"},
                                                                   {"panel_metadata", "Message Metadata"},
                                                                   {"panel_cost_analytics", "Cost Analytics"},
                                                                   {"panel_api_keys", "Manage API Keys"},
                                                                   {"panel_model_comparison", "Model Comparison"},
                                                                   {"panel_git", "Git"}};
  // Copies of the items placed in the menu. The test uses them to show that a copy refers to the
  // same check mark and not to a snapshot of it.
  std::map<std::string, CheckItem> kept;
  std::mutex mutex;
  std::vector<std::string> menu_events;

  Harness harness;
  harness.start(Builder()
                    .setup([&](const AppHandle& app) -> Result<void> {
                      Menu view{"View", {}};
                      for (auto& [id, title] : panels) {
                        // One item ends up in both the map and the menu, and a change through
                        // either copy must be visible in the other.
                        CheckItem item(id, title);
                        kept.emplace(id, item);
                        view.items.push_back(item);
                      }
                      // The View menu has to stay third, because the checks below reach it as
                      // menus[2].
                      return app.set_menu_bar(
                          MenuBar{{Menu{"Morvane", {StandardItem::about, Separator{}, StandardItem::quit}},
                                   Menu{"Edit", {StandardItem::undo, StandardItem::redo}}, view,
                                   Menu{"Window", {StandardItem::minimize, Separator{}, StandardItem::close_window}}}});
                    })
                    .on_menu_event([&](const AppHandle&, const MenuEvent& event) {
                      std::lock_guard lock(mutex);
                      menu_events.push_back(event.id);
                    }));
  AppHandle app = harness.handle();

  auto checked_in_bar = [&](const std::string& id) {
    // Fetches the bar anew for each check, so it reflects the current state.
    auto bar = app.menu_bar();
    for (auto& entry : bar->menus[2].items) {
      // std::get throws for any other kind of entry, so this works only while the View menu holds
      // nothing but check items.
      if (std::get<CheckItem>(entry).id() == id)
        return std::get<CheckItem>(entry).checked();
    }
    // FAIL cannot be used in a lambda that returns a value, so the failure is recorded and false
    // returned.
    ADD_FAILURE() << "no item " << id;
    return false;
  };

  ASSERT_EQ(app.menu_bar()->menus[2].items.size(), 12u);
  for (auto& [id, title] : panels)
    EXPECT_FALSE(checked_in_bar(id)) << id;

  // Checked from a worker through the kept copy: the bar shows it.
  std::thread([&] { kept.at("panel_git").set_checked(true); }).join();
  // The worker has been joined, so its change is complete before the bar is read.
  EXPECT_TRUE(checked_in_bar("panel_git"));

  // The user clicks an item: the mark flips everywhere and the menu event names the item.
  ASSERT_TRUE(harness.shell->click_check_item("panel_tasks"));
  // The menu event arrives asynchronously. Its handler takes the same mutex, so the lock is held
  // only for each look.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return menu_events.size() == 1;
  }));
  EXPECT_TRUE(kept.at("panel_tasks").checked());
  EXPECT_TRUE(checked_in_bar("panel_tasks"));
  std::lock_guard lock(mutex);
  // Only the click may be listed: setting panel_git from code above must not have produced a menu
  // event.
  EXPECT_EQ(menu_events, std::vector<std::string>{"panel_tasks"});
}

// --- Start-up, exit and restart -------------------------------------------------------------------

TEST(RunEvents, SetupRunsOnceAfterTheWindowsExistThenReadyIsReported) {
  Harness harness;
  // These are plain variables read right after start, which relies on start returning only once
  // setup has run.
  int setups = 0;
  bool main_existed = false;
  std::thread::id setup_thread;
  harness.start(Builder().setup([&](const AppHandle& app) -> Result<void> {
    ++setups;
    // Asks both the handle and the headless shell, so the window must exist on both sides by the
    // time setup runs.
    main_existed = app.window_exists("main") && harness.shell->window("main").has_value();
    setup_thread = std::this_thread::get_id();
    return {};
  }));
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(main_existed);
  EXPECT_EQ(setup_thread, harness.main_thread());
  // Ready must already be reported when start returns, and it must be the only event so far.
  ASSERT_EQ(harness.runs().size(), 1u);
  EXPECT_EQ(harness.runs()[0].kind, RunEventKind::ready);
}

TEST(RunEvents, ASetupFailureEndsStartUpWithItsText) {
  // Built without the Harness, so that run is called on this thread and its error can be read
  // directly.
  auto shell = std::make_shared<headless::HeadlessShell>();
  std::vector<RunEventKind> runs;
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .setup([](const AppHandle&) -> Result<void> { return fail_text("database is locked"); })
                .on_run_event([&](const AppHandle&, const RunEvent& event) { runs.push_back(event.kind); })
                .build(shell);
  auto result = app.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "database is locked");
  // A failed setup reports neither ready nor exit, and the window made before setup is gone again.
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(shell->window("main"));
}

TEST(RunEvents, ExitRestartAndLastWindowPaths) {
  struct Case {
    const char* name;
    std::function<void(const AppHandle&)> end;
    // The value run returns. The next field is the code carried by the exit request, which is
    // absent when closing the last window ended the run, although run still returns 0.
    int code;
    std::optional<int> reported;
    bool restart;
  };
  std::vector<Case> cases = {
      {"exit", [](const AppHandle& app) { app.exit(3); }, 3, 3, false},
      {"restart", [](const AppHandle& app) { app.request_restart(); }, 0, 0, true},
      {"last window", [](const AppHandle& app) { (void)app.close_window("main"); }, 0, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its application, so each needs a fresh one.
    Harness harness;
    harness.start(Builder());
    AppHandle app = harness.handle();
    std::thread([&] { c.end(app); }).join(); // asked for from a worker, as commands do
    // Returns once the run is over, so the events and flags read below are final.
    auto result = harness.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.code);
    auto runs = harness.runs();
    // The three events are ready at index 0, then the exit request, then the exit itself.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].kind, RunEventKind::exit_requested);
    EXPECT_EQ(runs[1].exit_code, c.reported);
    EXPECT_EQ(runs[2].kind, RunEventKind::exit);
    // A restart returns 0, just like closing the last window, so only this flag tells the two
    // apart.
    EXPECT_EQ(app.restart_requested(), c.restart);
    EXPECT_TRUE(app.windows().empty());
  }
}

// --- Dialogs, notifications, opener ---------------------------------------------------------------

TEST(Headless, DialogsAnswerFromTheScriptAndSideEffectsAreRecorded) {
  Harness harness;
  harness.start(Builder());
  AppHandle app = harness.handle();
  // Scripted answers are used up in order: the first dialog gets the path, the second a scripted
  // cancel, and the third finds the script empty.
  harness.shell->script_save_dialog(std::filesystem::path("/tmp/chat.md"));
  harness.shell->script_save_dialog(std::nullopt);
  EXPECT_EQ(app.save_dialog(SaveDialogOptions{"Export", "chat.md"}), std::filesystem::path("/tmp/chat.md"));
  EXPECT_EQ(app.save_dialog(SaveDialogOptions{"Export", "chat.md"}), std::nullopt);
  EXPECT_EQ(app.save_dialog(SaveDialogOptions{}), std::nullopt); // unscripted: cancelled
  EXPECT_TRUE(app.notify("Done", "The agent finished"));
  EXPECT_TRUE(app.open("https://example.invalid/docs"));
  // Notifications and opened addresses are recorded by the headless shell, which is how the test
  // can check them.
  ASSERT_EQ(harness.shell->notifications().size(), 1u);
  EXPECT_EQ(harness.shell->notifications()[0].body, "The agent finished");
  EXPECT_EQ(harness.shell->opened(), std::vector<std::string>{"https://example.invalid/docs"});
}

} // namespace
} // namespace morvane::shell
