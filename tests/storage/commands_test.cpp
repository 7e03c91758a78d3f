// The command entry points on the process-wide pool, as the command table calls them. A program of its own: the
// pool is installed once per process.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "storage/chat_deletion.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/key_value.hpp"
#include "storage/message_load.hpp"
#include "storage/message_save.hpp"
#include "storage_test_support.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace stored = morvane::commands::database;
using json = nlohmann::json;

namespace {

// One test walks through the whole life of a chat, and its steps depend on their order: later
// counts, titles and events come from the saves made earlier.
TEST(StorageCommands, ChatLifeOnThePooledDatabase) {
  morvane::storage_test::TempFolder folder;
  ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
  // XDG_DATA_HOME has to be set before this call, so that the pool is opened inside the temporary
  // folder.
  ASSERT_TRUE(morvane::database::initialize_database());
  morvane::shell::testing::Harness harness;
  harness.start(morvane::shell::Builder());
  auto app = harness.handle();

  auto chat = morvane::json::read_value<stored::Chat>(json::parse(R"({"id":"c","title":"First","updatedAt":5,
      "workspaceProfileId":"4","messages":[{"id":"u1","role":"user","timestamp":1,"text":"hi"},
      {"id":"a1","role":"model","parentId":"u1","timestamp":2,"status":"processing","thoughts":[{"turn":0,"text":"t"}]}]})"));
  ASSERT_TRUE(chat) << chat.error().message;
  ASSERT_TRUE(stored::put_chat(app, *chat, stored::ChatKeys{json::array()}));
  auto message = morvane::json::read_value<stored::Message>(
      json::parse(R"({"id":"u2","role":"user","parentId":"a1","timestamp":3,"text":"again"})"));
  ASSERT_TRUE(stored::put_message(app, *chat, *message));
  // After the save: every upsert of the chat row writes the record's title.
  ASSERT_TRUE(stored::update_chat_title(app, "c", "Renamed"));

  // The callback answers false whatever it is given, so a1, saved as "processing", counts as
  // stuck. It is the only message with a status, hence the count of 1.
  auto recovered = stored::recover_stuck_messages(app, [](std::string_view) { return false; });
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, 1u);

  auto light = stored::get_messages_lightweight(app, "c", std::nullopt);
  ASSERT_TRUE(light) << light.error().message;
  ASSERT_EQ(light->messages.size(), 3u);
  EXPECT_EQ(light->messages[1].status, "aborted");
  // The light load leaves the thoughts out; get_message_data below brings them back for one
  // message.
  EXPECT_FALSE(light->messages[1].data.contains("thoughts"));
  auto data = stored::get_message_data(app, "c", "a1");
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["thoughts"], json::parse(R"([{"turn":0,"text":"t"}])"));
  // Every window and remote browser hears of a chat saved, renamed, deleted, and of all chats cleared.
  std::vector<std::string> list_changes;
  int events = 0;
  // Adds to the same counter and list on each call, so the check at the end sees the changes from
  // the whole test, each of them once.
  const auto take_events = [&] {
    for (const auto& delivery : harness.shell->take_deliveries()) {
      events += delivery.event == "message_load_progress";
      if (delivery.event == "chat-list-changed")
        list_changes.push_back(delivery.payload);
    }
  };
  take_events();
  EXPECT_EQ(events, 2); // the first row (none) and the last

  ASSERT_TRUE(stored::save_exchange_rates(app, json::parse(R"({"value":{"eur":{"rate":0.9}},"timestamp":1})")));
  // The stored rate gains a code, "EUR", made from its key "eur". dump() sorts the keys, which
  // puts timestamp first.
  EXPECT_EQ(stored::get_exchange_rates(app)->dump(), R"({"timestamp":1,"value":{"eur":{"code":"EUR","rate":0.9}}})");
  // The value comes from the workspaceProfileId of the chat saved above.
  EXPECT_EQ(*stored::get_last_used_workspace_id(app), "4");

  auto summaries = stored::get_chat_summaries(app);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].title, "Renamed");
  // u1 and a1 came with the chat, and u2 was added by put_message.
  EXPECT_EQ((*summaries)[0].message_count, 3);
  auto size = stored::get_chat_storage_size(app, "c");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->message_count, 3);

  ASSERT_TRUE(stored::delete_chat(app, nullptr, "c"));
  summaries = stored::get_chat_summaries(app);
  ASSERT_TRUE(summaries);
  EXPECT_TRUE(summaries->empty());
  // No chat is left at this point, and the clearing is still announced, with a null chatId.
  ASSERT_TRUE(stored::clear_chats(app));
  // A failed save tells nobody.
  EXPECT_FALSE(
      stored::put_chat_text(app, R"({"id":5})", [](const std::string& detail) { return morvane::Error(detail); }));
  take_events();
  // "saved" appears once although both put_chat and put_message ran, so saving a single message
  // does not announce a change of the list. The failed save with the numeric id adds no entry
  // either.
  EXPECT_EQ(list_changes, (std::vector<std::string>{
                              R"({"change":"saved","chatId":"c"})", R"({"change":"renamed","chatId":"c"})",
                              R"({"change":"deleted","chatId":"c"})", R"({"change":"cleared","chatId":null})"}));
  ::unsetenv("XDG_DATA_HOME");
}

} // namespace
