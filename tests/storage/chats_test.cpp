// Whole-chat saves, the chat list and renaming; a save killed half way.

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/blobs.hpp"
#include "storage/chats.hpp"
#include "storage/pool.hpp"
#include "storage_test_support.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace database = morvane::database;
using namespace morvane::storage_test;
using json = nlohmann::json;
namespace stored = morvane::commands::database;
using stored::Chat;

namespace {

// A fixture that does not read as a Chat throws, and GoogleTest reports that as a failure carrying
// the reader's message. The function returns a value, so it could not use an ASSERT macro here.
Chat chat_from(const json& value) {
  auto chat = morvane::json::read_value<Chat>(value);
  if (!chat)
    throw std::runtime_error(chat.error().message);
  // The chat sits inside a local result object, which a plain return would copy, so it is moved
  // out explicitly.
  return std::move(*chat);
}

// Turns each three bytes into four characters of six bits and pads the last group with "=". The
// ten bytes of "first file" make three full groups and one leftover byte: 12 characters, then two
// more and "==", 16 in all.
std::string base64_of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge number for
  // an input of zero or one byte.
  for (; i + 2 < bytes.size(); i += 3) {
    // char may be signed, so each byte goes through unsigned char first. Otherwise a byte of 0x80
    // or more would be sign-extended and set bits belonging to its neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left here, or none when the length is a multiple of three, which needs no
  // padding.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // With one leftover byte the third character is padding too. "A" is 0x41, so v is 0x410000,
    // both six-bit values come out as 16, and the result is "QQ==".
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The hash is taken over the raw content, not over its base64 form, so the tests can compare it
// directly with the hash column of the blobs table.
json file_object(std::string_view content) {
  return {{"name", "f.txt"}, {"sha256", stored::sha256_hex(content)}, {"base64", base64_of(content)}};
}

class Chats : public ::testing::Test {
protected:
  // Saves through the two-argument put_chat. The ASSERT leaves only this helper, so a test goes on
  // after a failed put and its later expectations fail as well.
  void put(const json& chat) {
    Chat record = chat_from(chat);
    auto saved = stored::direct::put_chat(connection_, record);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Gives either the list as compact JSON or the failure's message in the same string. A caller
  // tells them apart by the first character, which is "[" for a list.
  std::string summaries() {
    auto listed = stored::direct::get_chat_summaries(connection_);
    return listed ? morvane::json::write_compact(*listed) : listed.error().message;
  }

  // "id:is_deleted:is_summary" of every row of the chat, by id.
  std::vector<std::string> rows(std::string_view chat_id) {
    auto statement =
        connection_.prepare("SELECT id, is_deleted, is_summary FROM messages WHERE chat_id = ? ORDER BY id");
    statement->bind(1, chat_id);
    std::vector<std::string> out;
    // Each step moves to the next row and yields false after the last one. A message in the trash
    // reads as "d1:1:0", a live summary as "s-root:0:1".
    while (*statement->step())
      out.push_back(statement->text(0) + ":" + statement->text(1) + ":" + statement->text(2));
    return out;
  }

  // Must stay declared before connection_: its path is used to open the database, and members are
  // destroyed in reverse order, so the connection goes before the folder does.
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

// Four chats saved out of time order cover the forms of workspaceProfileId: the number 7 is listed
// as "7", true as "true", the string "3" as it is, and an object as null.
TEST_F(Chats, SummariesListEveryChatNewestFirstWithStoredForms) {
  put(json::parse(R"({"id":"a","title":"Plain","updatedAt":10,"workspaceProfileId":7,
      "messages":[{"id":"m1","role":"user","timestamp":1},{"id":"m2","role":"model","timestamp":2}],
      "deletedMessages":[{"id":"m3","role":"user","timestamp":3}]})"));
  // This summary row goes into the table directly, past put_chat. Chat "a" then has four rows, yet
  // its expected messageCount is 3, so the count is not simply the number of rows.
  ASSERT_TRUE(connection_.execute(
      "INSERT INTO messages (id, chat_id, role, timestamp, is_summary, data) VALUES ('s', 'a', 'model', 4, 1, '{}')"));
  // The record claims a messageCount of 99 but has no messages. The list must show 0, a number
  // counted from the stored rows and not taken from the record.
  put(json::parse(R"({"id":"b","title":"Full","updatedAt":20,"currentLeafId":"x","lastInteractionId":"i",
      "activeCacheName":"cache","workspaceProfileId":"3","taskNagEnabled":false,"agentMode":"plan",
      "parentChatId":"a","selectedProvider":"p","selectedModel":"m","messageCount":99})"));
  put(json::parse(R"({"id":"c","title":"Flag","updatedAt":5,"workspaceProfileId":true})"));
  put(json::parse(R"({"id":"d","title":"Object","updatedAt":1,"workspaceProfileId":{"id":1}})"));

  // The comparison is on the exact text, so the order of keys counts too. Absent values differ in
  // form: currentLeafId is written as null, while parentChatId, selectedProvider and selectedModel
  // are left out altogether.
  EXPECT_EQ(summaries(),
            R"([{"id":"b","title":"Full","currentLeafId":"x","lastInteractionId":"i","updatedAt":20,)"
            R"("activeCacheName":"cache","workspaceProfileId":"3","messageCount":0,"taskNagEnabled":false,)"
            R"("agentMode":"plan","parentChatId":"a","messages":[],"deletedMessages":[],"selectedProvider":"p",)"
            R"("selectedModel":"m"},)"
            R"({"id":"a","title":"Plain","currentLeafId":null,"lastInteractionId":null,"updatedAt":10,)"
            R"("activeCacheName":null,"workspaceProfileId":"7","messageCount":3,"taskNagEnabled":true,)"
            R"("agentMode":"regular","messages":[],"deletedMessages":[]},)"
            R"({"id":"c","title":"Flag","currentLeafId":null,"lastInteractionId":null,"updatedAt":5,)"
            R"("activeCacheName":null,"workspaceProfileId":"true","messageCount":0,"taskNagEnabled":true,)"
            R"("agentMode":"regular","messages":[],"deletedMessages":[]},)"
            R"({"id":"d","title":"Object","currentLeafId":null,"lastInteractionId":null,"updatedAt":1,)"
            R"("activeCacheName":null,"workspaceProfileId":null,"messageCount":0,"taskNagEnabled":true,)"
            R"("agentMode":"regular","messages":[],"deletedMessages":[]}])");

  // A later save replaces every column: what the record leaves out goes back to its default.
  put(json::parse(R"({"id":"b","title":"Renamed","updatedAt":20})"));
  // quote() turns an SQL NULL into the visible word NULL, so it cannot be mistaken for an empty
  // string in the output.
  EXPECT_EQ(run_sqlite_cli(folder_.path() / "app.db",
                           "SELECT quote(currentLeafId), quote(selectedModel), taskNagEnabled, agentMode "
                           "FROM chats WHERE id = 'b';"),
            "NULL|NULL|1|regular\n");
}

struct ColumnCase {
  const char* name;
  const char* update;  // applied to the row of chat "broken"
  const char* outcome; // the broken chat's summary, or the failure of the whole list
};

// GoogleTest finds this by the argument's type and uses it to print the parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ColumnCase& c, std::ostream* os) {
  *os << c.name;
}

// Chats already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. Using TestWithParam here would bring in a second Test base.
class ChatColumns : public Chats, public ::testing::WithParamInterface<ColumnCase> {};

// A row missing a value must not hide every other chat; a value of a wrong kind still fails the list.
TEST_P(ChatColumns, BrokenRowInTheList) {
  // With times 100 and 50 the good chat is listed first. It stays first when the broken row's time
  // is NULL, which reads as 0, so index 1 below is the broken chat in either case.
  put(json::parse(R"({"id":"good","title":"Good","updatedAt":100})"));
  put(json::parse(R"({"id":"broken","title":"Broken","updatedAt":50})"));
  ASSERT_TRUE(connection_.execute_batch(GetParam().update));
  std::string listed = summaries();
  // A failure message instead of a list is compared as a whole. A case that should fail but
  // produces a list goes on to the last check, where its outcome cannot match.
  if (listed.front() != '[') {
    EXPECT_EQ(listed, GetParam().outcome);
    return;
  }
  auto chats = json::parse(listed);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["id"], "good");
  // nlohmann's json keeps object keys sorted, so dump() gives them in alphabetical order. The
  // outcomes below are written that way, unlike the list text in the previous test.
  EXPECT_EQ(chats[1].dump(), GetParam().outcome);
}

// NULL columns fall back to defaults: an empty title, time 0, flag true, mode "regular". A stored
// flag of 0 must stay false and not be taken for a missing one. SQLite keeps 1.5 as a real and
// x'41' as a blob whatever the column's declared type, so both reach the reader as the wrong kind.
// The index in the message counts from 0: title is column 1 and updatedAt column 4.
INSTANTIATE_TEST_SUITE_P(
    Summaries, ChatColumns,
    ::testing::Values(
        ColumnCase{"NullTitleTimeAndFlag",
                   "UPDATE chats SET title = NULL, updatedAt = NULL, taskNagEnabled = NULL, agentMode = NULL "
                   "WHERE id = 'broken'",
                   R"({"activeCacheName":null,"agentMode":"regular","currentLeafId":null,"deletedMessages":[],)"
                   R"("id":"broken","lastInteractionId":null,"messageCount":0,"messages":[],"taskNagEnabled":true,)"
                   R"("title":"","updatedAt":0,"workspaceProfileId":null})"},
        ColumnCase{"ZeroFlag", "UPDATE chats SET taskNagEnabled = 0 WHERE id = 'broken'",
                   R"({"activeCacheName":null,"agentMode":"regular","currentLeafId":null,"deletedMessages":[],)"
                   R"("id":"broken","lastInteractionId":null,"messageCount":0,"messages":[],"taskNagEnabled":false,)"
                   R"("title":"Broken","updatedAt":50,"workspaceProfileId":null})"},
        ColumnCase{"FractionalTimeFailsTheList", "UPDATE chats SET updatedAt = 1.5 WHERE id = 'broken'",
                   "Invalid column type Real at index: 4, name: updatedAt"},
        ColumnCase{"BlobTitleFailsTheList", "UPDATE chats SET title = x'41' WHERE id = 'broken'",
                   "Invalid column type Blob at index: 1, name: title"}));

// Follows one chat through four saves. A live message that the save does not name is removed, a
// trashed one stays until a save lists it as live, and a summary stays as long as its parent does
// or when it has none.
TEST_F(Chats, SaveKeepsTrashAndSummariesAndPrunesTheRest) {
  put(json::parse(R"({"id":"c","title":"T","updatedAt":1,
      "messages":[{"id":"m1","role":"user","timestamp":1},{"id":"m2","role":"model","parentId":"m1","timestamp":2},
                  {"id":"m3","role":"user","parentId":"m2","timestamp":3}],
      "deletedMessages":[{"id":"d1","role":"user","timestamp":4}]})"));
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_summary, data) VALUES "
      "('s-of-m3', 'c', 'model', 'm3', 5, 1, '{}'), ('s-of-m1', 'c', 'model', 'm1', 6, 1, '{}'), "
      "('s-root', 'c', 'model', NULL, 7, 1, '{}')"));
  // Four messages from the save and three summaries from the insert. The check makes sure that all
  // the rows exist before the pruning is judged.
  ASSERT_EQ(rows("c").size(), 7u);

  // m2 moves to the trash, m3 is named nowhere: it goes, and the summary under it with it.
  put(json::parse(R"({"id":"c","title":"T","updatedAt":2,"messages":[{"id":"m1","role":"user","timestamp":1}],
      "deletedMessages":[{"id":"m2","role":"model","parentId":"m1","timestamp":2}]})"));
  // d1 is not named in this save and still stays in the trash, whereas m3, which was live, is
  // removed. m2 keeps its row and only changes its is_deleted flag to 1.
  EXPECT_EQ(rows("c"), (std::vector<std::string>{"d1:1:0", "m1:0:0", "m2:1:0", "s-of-m1:0:1", "s-root:0:1"}));

  // No messages at all: every live message goes; then the summary whose parent is gone; the trash stays.
  put(json::parse(R"({"id":"c","title":"T","updatedAt":3})"));
  // m1 was the last live message, so s-of-m1 goes with it. s-root has a NULL parent and therefore
  // no parent to lose.
  EXPECT_EQ(rows("c"), (std::vector<std::string>{"d1:1:0", "m2:1:0", "s-root:0:1"}));

  // A trash message listed as live comes back.
  put(json::parse(R"({"id":"c","title":"T","updatedAt":4,"messages":[{"id":"d1","role":"user","timestamp":4}]})"));
  // d1 goes from 1 to 0 in is_deleted. m2, again unnamed, remains in the trash.
  EXPECT_EQ(rows("c"), (std::vector<std::string>{"d1:0:0", "m2:1:0", "s-root:0:1"}));
}

// Of three different files, two end up as blobs. The first is shared by messages a and b under two
// keys and is stored once; the second sits in a live light copy and is skipped; the third sits in
// a trashed light copy and is stored, although that message gets no row.
TEST_F(Chats, FileContentsGoToBlobsOnceExceptForLiveLightCopies) {
  json first = file_object("first file");
  json second = file_object("second file");
  json third = file_object("third file");
  json chat = {{"id", "c"}, {"title", "T"}, {"updatedAt", 1}};
  chat["messages"] = json::array({
      {{"id", "a"}, {"role", "user"}, {"timestamp", 1}, {"uiFiles", json::array({first})}},
      {{"id", "b"}, {"role", "user"}, {"timestamp", 2}, {"uiFilesData", json::array({first})}},
      {{"id", "light"}, {"role", "user"}, {"timestamp", 3}, {"_dataLoaded", false}, {"uiFiles", json::array({second})}},
  });
  chat["deletedMessages"] = json::array({
      {{"id", "gone"}, {"role", "user"}, {"timestamp", 4}, {"_dataLoaded", false}, {"uiFiles", json::array({third})}},
  });
  put(chat);
  // The query orders by hash, and the order of two hashes has nothing to do with the order of the
  // files, so the expected list is sorted as well.
  std::vector<std::string> hashes = {first["sha256"], third["sha256"]};
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(run_sqlite_cli(folder_.path() / "app.db", "SELECT hash FROM blobs ORDER BY hash;"),
            hashes[0] + "\n" + hashes[1] + "\n");
  // Stored messages carry the hash alone; a light copy has no row of its own to write.
  EXPECT_EQ(query_int(connection_, "SELECT COUNT(*) FROM messages WHERE data LIKE '%base64%'"), 0);
  // Neither id existed before this save. A light copy of an unknown message must not create a row,
  // be it live or in the trash.
  EXPECT_EQ(query_int(connection_, "SELECT COUNT(*) FROM messages WHERE id IN ('light', 'gone')"), 0);
}

TEST_F(Chats, FailedSaveLeavesTheChatAsItWas) {
  put(json::parse(R"({"id":"c","title":"Before","updatedAt":1,"messages":[{"id":"m1","role":"user","timestamp":1}]})"));
  // A trigger on this connection only makes the write of one message fail half way through the save.
  ASSERT_TRUE(connection_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' "
                                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Chat chat = chat_from(json::parse(R"({"id":"c","title":"After","updatedAt":2,
      "messages":[{"id":"m2","role":"user","timestamp":2},{"id":"bad","role":"user","timestamp":3}]})"));
  // Calls put_chat directly because put() would report the expected failure as an error of the
  // test.
  auto saved = stored::direct::put_chat(connection_, chat);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("refused"), std::string::npos) << saved.error().message;
  // A transaction left open would make the next BEGIN on this connection fail, and would hide
  // whether the partial work was undone.
  EXPECT_FALSE(connection_.in_transaction());
  // Reads the database file apart from the connection under test. The old title, m1 and no m2 show
  // that the chat row, the pruning and the first new message were all undone together.
  EXPECT_EQ(
      run_sqlite_cli(folder_.path() / "app.db", "SELECT title FROM chats; SELECT group_concat(id) FROM messages;"),
      "Before\nm1\n");
}

// A save from the argument's text, read a message at a time, must be the save of the record read from its tree:
// the same rows and files, or the same failure text. Each case saves over the same stored chat in two databases.
struct TextSaveCase {
  const char* name;
  const char* chat;       // the `chat` argument's text
  // Runs after the starting chat has been saved, so a trigger set here can refuse only the save
  // under comparison.
  const char* setup = ""; // run on both connections before the save
};

void PrintTo(const TextSaveCase& c, std::ostream* os) {
  *os << c.name;
}

class TextSave : public ::testing::TestWithParam<TextSaveCase> {
protected:
  // Stands in front of failures to read the chat on both paths, so their texts can be compared as
  // a whole. Failures of the write itself are returned without it.
  static constexpr const char* kInvalid = "invalid args `chat` for command `put_chat`: ";

  // The record path as the command table takes a tree: the chat read, the lists it names, the save.
  static std::string save_record(database::Connection& connection, const std::string& text) {
    json tree = *morvane::json::parse(text);
    // The key is looked for before it is indexed, because operator[] on a non-const object would
    // add a missing key as null. A null list counts as not listed, the same as an absent one.
    const bool listed = tree.is_object() && tree.contains("messages") && !tree["messages"].is_null();
    auto chat = morvane::json::take_value<Chat>(tree);
    if (!chat)
      return kInvalid + chat.error().message;
    // With listed false only the chat's own row is to be written and its messages are kept. The
    // flag is needed because a Chat that has been read no longer shows whether its list was absent
    // or empty.
    auto saved = stored::direct::put_chat(connection, *chat, listed);
    return saved ? "saved" : saved.error().message;
  }

  static std::string save_text(database::Connection& connection, const std::string& text) {
    // The callback turns the reader's detail into the caller's error. Here it adds the same prefix
    // that save_record puts on by hand.
    auto saved = stored::direct::put_chat_text(
        connection, text, [](const std::string& detail) { return morvane::Error(kInvalid + detail); });
    return saved ? "saved" : saved.error().message;
  }

  static std::string stored_rows(const std::filesystem::path& folder) {
    // The ORDER BY clauses take the order of writing out of the comparison, since the two paths
    // may insert rows in a different order. chats needs none, as each database holds a single
    // chat.
    return run_sqlite_cli(folder / "app.db", "SELECT * FROM chats; SELECT * FROM messages ORDER BY id; "
                                             "SELECT * FROM message_parts ORDER BY message_id, order_index; "
                                             "SELECT * FROM message_logs ORDER BY message_id, order_index; "
                                             "SELECT hash FROM blobs ORDER BY hash;");
  }
};

TEST_P(TextSave, IsTheSaveOfTheRecord) {
  const std::string before = json{{"id", "c"},
                                  {"title", "Before"},
                                  {"updatedAt", 1},
                                  {"messages", json::parse(R"([{"id":"m1","role":"user","timestamp":1,"text":"a"},
      {"id":"m2","role":"model","parentId":"m1","timestamp":2,"parts":[{"type":"text","text":"b"}]}])")},
                                  {"deletedMessages", json::parse(R"([{"id":"d1","role":"user","timestamp":3}])")}}
                                 .dump();
  TempFolder record_folder, text_folder;
  auto by_record = open_ready_database(record_folder.path());
  auto by_text = open_ready_database(text_folder.path());
  // Both databases are filled through the record path, so they start out equal and only the last
  // save can make them differ.
  for (auto* connection : {&by_record, &by_text}) {
    ASSERT_EQ(save_record(*connection, before), "saved");
    ASSERT_TRUE(connection->execute_batch(
        "INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_summary, data) VALUES "
        "('s-of-m2', 'c', 'model', 'm2', 5, 1, '{}')"));
    ASSERT_TRUE(connection->execute_batch(GetParam().setup));
  }

  const std::string text = GetParam().chat;
  // The record path supplies the expected result; no case states one of its own. A change in what
  // put_chat stores or reports therefore has to be matched by put_chat_text.
  const std::string outcome = save_record(by_record, text);
  EXPECT_EQ(save_text(by_text, text), outcome);
  // Matters most for the cases that fail after some messages have been read from the text and the
  // save is already under way.
  EXPECT_FALSE(by_text.in_transaction());
  EXPECT_EQ(stored_rows(text_folder.path()), stored_rows(record_folder.path())) << outcome;
}

// The cases aim at what differs when text is read piece by piece: trash placed before the live
// list, keys after the messages, repeated keys, and errors met in another order. With repeated
// keys the last wins, so id is "c", message z must leave no row and m1 has the role "model". In
// the case with a bad field after the messages there are two faults, a numeric id and a time of
// "late", and both paths must report the same one.
INSTANTIATE_TEST_SUITE_P(
    Chats, TextSave,
    ::testing::Values(
        TextSaveCase{"WholeChatWithTrashFilesAndLightCopies",
                     R"( {"updatedAt":2,"title":"After","id":"c","deletedMessages":[{"id":"m2","role":"model",
      "timestamp":2,"uiFiles":[{"name":"f","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "base64":""}]}],"messages":[{"id":"m1","role":"user","timestamp":1,"text":"a \u00e9\n"},
      {"id":"m3","role":"model","parentId":"m1","timestamp":3,"status":"complete","parts":[{"type":"text","text":"c"}],
       "logs":[{"type":"tool","text":"t","full":"f","timestamp":3}],"cost":0.5},
      {"id":"d1","role":"user","timestamp":4,"_dataLoaded":false}],"selectedModel":"x"} )"},
        TextSaveCase{"RowAloneKeepsTheMessages", R"({"id":"c","title":"Row","updatedAt":3})"},
        TextSaveCase{"EmptyListsPruneEveryLiveMessage",
                     R"({"id":"c","title":"T","updatedAt":3,"messages":[],"deletedMessages":[]})"},
        TextSaveCase{"NullListsReadAsTheTreeReadsThem",
                     R"({"id":"c","title":"T","updatedAt":3,"messages":null,"deletedMessages":null})"},
        TextSaveCase{"RepeatedKeysKeepTheLast",
                     R"({"id":"x","id":"c","title":"T","updatedAt":3,"messages":[{"id":"z","role":"user",
      "timestamp":1}],"messages":[{"id":"m1","role":"user","role":"model","timestamp":1}]})"},
        TextSaveCase{"BadMessageFailsAsTheTreeRead",
                     R"({"id":"c","title":"T","updatedAt":3,"messages":[{"id":"m1","role":"user","timestamp":1},
      {"id":"m4","timestamp":4}]})"},
        TextSaveCase{"BadFieldAfterTheMessagesFailsAsTheTreeRead",
                     R"({"id":"c","messages":[{"id":5}],"title":"T","updatedAt":"late"})"},
        TextSaveCase{"ListOfAnotherKindFailsAsTheTreeRead", R"({"id":"c","title":"T","updatedAt":3,"messages":{}})"},
        TextSaveCase{"NotAnObject", R"(["c"])"},
        TextSaveCase{"FailedWriteLeavesTheChatAsItWas",
                     R"({"id":"c","title":"After","updatedAt":2,"messages":[{"id":"m5","role":"user","timestamp":2},
      {"id":"bad","role":"user","timestamp":3}]})",
                     "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"}));

TEST_F(Chats, TitleUpdateRenamesOnly) {
  put(json::parse(R"({"id":"c","title":"Old","updatedAt":42})"));
  ASSERT_TRUE(stored::direct::update_chat_title(connection_, "c", "New"));
  // Renaming a chat that does not exist succeeds and changes nothing; the query below shows that
  // no row was added for it.
  ASSERT_TRUE(stored::direct::update_chat_title(connection_, "missing", "Nobody"));
  // updatedAt is still 42, so a rename does not move the chat within a list ordered by time.
  EXPECT_EQ(run_sqlite_cli(folder_.path() / "app.db", "SELECT id, title, updatedAt FROM chats;"), "c|New|42\n");
}

TEST_F(Chats, SearchFindsLiveTextAsTextNewestFirst) {
  put(json::parse(R"({"id":"old","title":"a","updatedAt":1,"messages":[{"id":"o1","role":"user","timestamp":1,
      "text":"The Rust build failed at 100%"}]})"));
  put(json::parse(R"({"id":"new","title":"b","updatedAt":5,"messages":[{"id":"n1","role":"model","timestamp":1,
      "text":"rust_analyzer is fine"}],"deletedMessages":[{"id":"n2","role":"user","timestamp":2,
      "text":"a deleted 100% note"}]})"));
  // This chat has the latest time, 9, and would lead every "rust" result if trashed messages were
  // searched.
  put(json::parse(R"({"id":"gone","title":"c","updatedAt":9,"deletedMessages":[{"id":"g1","role":"user",
      "timestamp":1,"text":"rust only in the trash"}]})"));
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // "%" and "_" are wildcards in SQL LIKE and would match any text if passed on as they are; here
  // each finds only the chat that contains the character itself. Letter case is ignored, and an
  // empty query finds nothing instead of everything.
  for (const Case& c : std::vector<Case>{{"RUST", {"new", "old"}},
                                         {"100%", {"old"}},
                                         {"%", {"old"}},
                                         {"_", {"new"}},
                                         {"", {}},
                                         {"nothing like it", {}}}) {
    auto found = stored::direct::search_chats(connection_, c.query);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.ids) << c.query;
    // The same chats, each with the words around its match.
    auto matches = stored::direct::search_chat_snippets(connection_, c.query);
    ASSERT_TRUE(matches) << matches.error().message;
    std::vector<std::string> ids;
    for (const auto& match : *matches)
      ids.push_back(match.chat_id);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  auto matches = stored::direct::search_chat_snippets(connection_, "RUST");
  // The size is checked together with success, so the two at() calls below cannot run past the
  // end.
  ASSERT_TRUE(matches && matches->size() == 2);
  EXPECT_EQ(matches->at(0).snippet, "rust_analyzer is fine");
  EXPECT_EQ(matches->at(1).snippet, "The Rust build failed at 100%");
}

// The words around a match in a long text: cut at characters (é is two bytes), white space folded, "…" where the
// text goes on.
TEST(ChatSearch, SnippetsShowTheWordsAroundTheMatch) {
  const std::string before = std::string(40, 'x') + "\u00e9 one\n\n  two ";
  const std::string text = before + "MATCH" + " three " + std::string(80, 'y');
  // Takes the match as a byte offset and a byte length. The window reaches 30 bytes back and 60
  // forward, measured before white space is folded: the words from é up to the match take 14
  // bytes, leaving 16 of the 40 x, and " three " takes 7, leaving 53 of the 80 y.
  std::string snippet = stored::direct::match_snippet(text, before.size(), 5);
  EXPECT_EQ(snippet, "\u2026" + std::string(16, 'x') + "\u00e9 one two MATCH three " + std::string(53, 'y') + "\u2026");
  // The whole text fits in the window, so neither end gets an ellipsis.
  EXPECT_EQ(stored::direct::match_snippet("short match", 6, 5), "short match");
}

// An answer's turns are stored whole one after the other ("…the README.Let me run…"): a snippet reads them apart,
// found through search as well. A break before the snippet's start or at its very start adds nothing.
TEST_F(Chats, SnippetsKeepAnAnswersTurnsApart) {
  const std::string first = "I looked at the README.";
  const std::string text = first + "Let me run the tests.Both pass.";
  // These are byte offsets where a new turn begins: 23 for "Let" and 44 for "Both".
  const std::size_t second = first.size(), third = text.find("Both");
  EXPECT_EQ(stored::direct::match_snippet(text, text.find("run"), 3, {second, third}),
            "I looked at the README. \u00b7 Let me run the tests. \u00b7 Both pass.");
  // The break at 0 has no text before it and adds no mark. The one at 23 falls exactly where the
  // match begins and is still shown.
  EXPECT_EQ(stored::direct::match_snippet(text, second, 3, {0, second}),
            "I looked at the README. \u00b7 Let me run the tests.Both pass.");
  const std::string long_first = std::string(50, 'x') + " tail.";
  // The match starts at byte 56, so the window starts at 26 and keeps 24 of the 50 x. The break at
  // 56 gets its mark between the two turns.
  EXPECT_EQ(stored::direct::match_snippet(long_first + "Next turn", long_first.size(), 4, {long_first.size()}),
            "\u2026" + std::string(24, 'x') + " tail. \u00b7 Next turn");

  json chat = json::parse(R"({"id":"turns","title":"t","updatedAt":1,"messages":[{"id":"a1","role":"model",
      "timestamp":1,"text":"","textBoundaries":[{"turn":1,"len":0}]}]})");
  // The text and the boundary's length are filled in from the same strings as above, so the stored
  // offset of 23 cannot drift from the text.
  chat["messages"][0]["text"] = text;
  chat["messages"][0]["textBoundaries"][0]["len"] = second;
  put(chat);
  auto matches = stored::direct::search_chat_snippets(connection_, "run the");
  ASSERT_TRUE(matches) << matches.error().message;
  ASSERT_EQ(matches->size(), 1u);
  // Only the first break was stored with the message, so the last two sentences remain joined.
  EXPECT_EQ(matches->at(0).snippet, "I looked at the README. \u00b7 Let me run the tests.Both pass.");
}

// ---- a save killed half way ----

Chat numbered_chat(const std::string& title, const std::string& prefix, int count, std::size_t text_size) {
  json chat = {{"id", "c"}, {"title", title}, {"updatedAt", 1}, {"messages", json::array()}};
  std::string text(text_size, 'x');
  for (int i = 0; i < count; ++i) {
    // Each message has exactly one part, so the messages and message_parts tables hold equal
    // counts after a complete save. The prefix in the id tells old rows from new ones.
    chat["messages"].push_back({{"id", prefix + std::to_string(i)},
                                {"role", i % 2 ? "model" : "user"},
                                {"timestamp", i},
                                {"text", text},
                                {"parts", json::array({{{"textSnapshot", text}}})}});
  }
  return chat_from(chat);
}

std::uintmax_t size_or_zero(const std::filesystem::path& file) {
  // The error_code overload does not throw. The log may not exist yet while the parent is polling,
  // and that has to count as 0 bytes.
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// Kills a child in the middle of a large save once the write-ahead log holds `wal_bytes`; the database must open
// clean and hold one whole version of the chat.
class KilledSave : public ::testing::TestWithParam<std::uintmax_t> {};

// The parent stores 50 messages, then a child process replaces them with 3000. The parent watches
// the log grow, kills the child at the given size and looks at what the database holds afterwards.
TEST_P(KilledSave, LeavesTheOldOrTheNewChat) {
  TempFolder folder;
  const auto file = folder.path() / "app.db";
  constexpr int kOld = 50, kNew = 3000;
  {
    // The block closes the connection before the fork, since an SQLite connection must not be
    // carried into a child process.
    auto connection = open_ready_database(folder.path());
    Chat old_chat = numbered_chat("old", "old-", kOld, 100);
    ASSERT_TRUE(stored::direct::put_chat(connection, old_chat));
  } // No connection stays open across the fork.

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path below, so it does not return into the test runner
  // or run the destructor of the folder it shares with the parent.
  if (child == 0) {
    ::close(ready[0]);
    auto connection = database::Connection::open(file);
    if (!connection || !database::set_up_pooled_connection(*connection))
      ::_exit(2);
    // Built before the child reports ready, so the parent's wait covers the save and not the
    // preparation. The texts alone are 3000 x 2 x 4000 bytes, about 24 MB, well above the largest
    // kill point.
    Chat new_chat = numbered_chat("new", "new-", kNew, 4000);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1)
      ::_exit(3);
    auto saved = stored::direct::put_chat(*connection, new_chat);
    ::_exit(saved ? 0 : 4);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own writing end by now. If the child ends without writing, read
  // returns 0 and the test fails instead of blocking for good.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto wal = std::filesystem::path(file.string() + "-wal");
  // Polls about once a millisecond, for 60,000 rounds or roughly a minute, until the log is large
  // enough or the child has ended.
  for (int waited = 0; waited < 60'000 && size_or_zero(wal) < GetParam(); ++waited) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // The child has been reaped, so its pid must not be used again. The check for child > 0
      // below also keeps -1 away from kill, where it would address every process the user may
      // signal.
      child = -1;
      break;
    }
    ::usleep(1000);
  }
  bool killed = false;
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child may finish between the last poll and the signal. Its status then shows a normal
    // exit, and killed stays false.
    killed = WIFSIGNALED(status);
  }

  auto connection = database::Connection::open(file);
  ASSERT_TRUE(connection);
  // integrity_check prints "ok" for a sound file, and foreign_key_check prints one row per
  // violation, so a lone "ok" covers both.
  EXPECT_EQ(run_sqlite_cli(file, "PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
  std::string state = run_sqlite_cli(
      file, "SELECT title, (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM messages WHERE id LIKE 'old-%'), "
            "(SELECT COUNT(*) FROM message_parts) FROM chats;");
  // The fields are the title, all messages, messages with an old id, and parts. Any mixture, such
  // as the new title with old rows, matches neither string.
  const std::string old_state = "old|50|50|50\n";
  const std::string new_state = "new|3000|0|3000\n";
  EXPECT_TRUE(state == old_state || state == new_state) << state;
  // Only a child ended by the signal is held to the old chat. One that finished its save first may
  // leave the new one.
  if (killed) {
    EXPECT_EQ(state, old_state) << "killed before the commit, yet the new chat is stored";
  }
}

// From the first pages written to well inside the save (the whole save writes some 30 MB).
INSTANTIATE_TEST_SUITE_P(Chats, KilledSave, ::testing::Values(1, 1u << 20, 8u << 20));

} // namespace
