// Chat export: the JSON and Markdown documents of a chat's current path, against golden files, from real
// database files.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/chats.hpp"
#include "support/build_paths.hpp"
#include "tree/chat_export.hpp"
#include "tree_test_support.hpp"
#include "json/read.hpp"

namespace {

namespace chat_export = morvane::commands::chat_export;
namespace stored = morvane::commands::database;
using json = nlohmann::json;
using morvane::tree_test::TempDatabase;

const std::filesystem::path kFixtures = std::filesystem::path(morvane::test_support::kTestFixtures) / "tree";

// 2026-03-04T05:06:07.089Z
const chat_export::Clock::time_point kExportedAt{std::chrono::milliseconds(1772600767089)};

// Binary mode keeps line endings as stored, since the documents are compared byte for byte. A
// missing file is reported with EXPECT, because ASSERT cannot be used in a function that returns a
// value, and the empty text then fails the comparison too.
std::string read_fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed export turns into text that matches no expected document, so the comparison itself
// shows the reason.
std::string or_error(const morvane::Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

// GoogleTest builds a new fixture object for each test, so each test has its own database. Both
// export helpers pass the same fixed instant, without which the export time in the documents would
// change from run to run.
class ChatExport : public ::testing::Test {
protected:
  // The chat passes through the JSON reader and put_chat before it is exported, so the golden test
  // covers the stored form as well. A failed ASSERT leaves only this helper; the test goes on to
  // its comparisons.
  void save_fixture() {
    auto chat = morvane::json::read_value<stored::Chat>(json::parse(read_fixture("export_chat.json")));
    ASSERT_TRUE(chat) << chat.error().message;
    auto saved = stored::direct::put_chat(db_.connection(), *chat);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  std::string as_json(std::string_view chat_id) {
    return or_error(chat_export::direct::export_chat_as_json(db_.connection(), chat_id, kExportedAt));
  }
  std::string as_markdown(std::string_view chat_id) {
    return or_error(chat_export::direct::export_chat_as_markdown(db_.connection(), chat_id, kExportedAt));
  }

  TempDatabase db_;
};

// The path u1 > a1 > s1 (checkpoint) > u2 > a2 > t1 > d1 (deleted) > a3: the branch b1, the checkpoint and the
// deleted question are left out; a2 only thought and called tools, t1 has a role of its own and no text.
TEST_F(ChatExport, GoldenDocuments) {
  save_fixture();
  EXPECT_EQ(as_json("chat-export"), read_fixture("export_chat.expected.json"));
  EXPECT_EQ(as_markdown("chat-export"), read_fixture("export_chat.expected.md"));
}

// Three ways to have no path: a chat without a leaf, a leaf id that no message has, and no chat
// row at all. Each still gives a complete document with zero messages, not an error.
TEST_F(ChatExport, ChatWithoutPathOrRow) {
  db_.insert_chat("no-leaf");
  db_.insert_chat("lost-leaf", std::string("nowhere"));
  for (const char* chat : {"no-leaf", "lost-leaf", "no-such-chat"}) {
    // Not const on purpose of the lookups below: operator[] on a mutable object yields null for a
    // missing key, which fails the comparison, while on a const object a missing key is undefined
    // behaviour.
    json document = json::parse(as_json(chat));
    EXPECT_EQ(document["messageCount"], 0) << chat;
    EXPECT_EQ(document["messages"], json::array()) << chat;
    EXPECT_EQ(document["chatId"], chat);
    EXPECT_EQ(document["exportedAt"], "2026-03-04T05:06:07.089+00:00");
  }
  EXPECT_EQ(json::parse(as_json("no-leaf"))["title"], "t");
  EXPECT_EQ(json::parse(as_json("no-such-chat"))["title"], "Untitled Conversation");
  // A null title falls back to the same text as a missing row. The Markdown time stops at the
  // minute where the JSON keeps milliseconds.
  db_.exec("UPDATE chats SET title = NULL WHERE id = 'no-leaf'");
  EXPECT_EQ(as_markdown("no-leaf"), "# Untitled Conversation\n\n*Exported: 2026-03-04 05:06 UTC*\n\n---\n\n");
}

// An export holds the whole current path, not only the messages nearest the leaf.
TEST_F(ChatExport, LongPathIsExportedWhole) {
  // Well past the 501 ids at which the checkpoint listing's path ends, so an export that used the
  // same bound would come out short.
  constexpr int kLength = 1'200;
  db_.insert_chat("long", std::string("m" + std::to_string(kLength - 1)));
  // One transaction around the inserts; otherwise SQLite would commit every row on its own, which
  // is slow for 1200 rows.
  db_.exec("BEGIN");
  for (int i = 0; i < kLength; ++i) {
    // Each message hangs under the one before it, and m0 has no parent, so the whole chat is a
    // single path ending at the leaf m1199.
    std::optional<std::string> parent = i == 0 ? std::nullopt : std::optional("m" + std::to_string(i - 1));
    db_.insert_row("long", "m" + std::to_string(i), i % 2 ? "model" : "user", parent, 1000 + i, i == 7 ? 1 : 0,
                   i == 9 ? 1 : 0, "turn " + std::to_string(i));
  }
  db_.exec("COMMIT");
  json document = json::parse(as_json("long"));
  // Rows 7 and 9 each carry one of the two flags that keep a message out, which leaves 1198.
  ASSERT_EQ(document["messageCount"], kLength - 2);
  EXPECT_EQ(document["messages"].front()["id"], "m0");
  // Positions 0 to 6 hold m0 to m6; with m7 left out, m8 moves up to position 7.
  EXPECT_EQ(document["messages"][7]["id"], "m8");
  EXPECT_EQ(document["messages"].back()["id"], "m" + std::to_string(kLength - 1));
  EXPECT_EQ(document["messages"].back()["text"], "turn " + std::to_string(kLength - 1));

  std::string markdown = as_markdown("long");
  // The line feeds on both sides make the search match a whole line. Without them "turn 7" would
  // also be found in "turn 70" and "turn 700".
  EXPECT_NE(markdown.find("\nturn 0\n"), std::string::npos);
  EXPECT_EQ(markdown.find("\nturn 7\n"), std::string::npos);
}

// Builds a message in memory, so the Markdown tests need no database. The id is the same for each
// message.
stored::Message message_of(const char* role, const char* data) {
  stored::Message message;
  message.id = "m";
  message.role = role;
  // Kept in a variable because items() only refers to the value; a temporary would be destroyed
  // before the loop reads it.
  json parsed = json::parse(data);
  for (auto& [key, value] : parsed.items())
    message.data[key] = value;
  return message;
}

// One message's section, after the title, export line and first separator.
TEST(ChatExportMarkdown, Sections) {
  struct Case {
    const char* label;
    const char* role;
    const char* data;
    const char* section;
  };
  // Values of the wrong kind are stepped over or replaced, never fatal. In the third row the first
  // part writes its call before its result. The second and third parts write nothing. The last
  // part's call is a string, so its name is `unknown` and its arguments are empty, while its null
  // response is printed as null.
  const Case cases[] = {
      {"thoughts without a text write no thinking block", "model",
       R"({"text":"Hi","thoughts":[{"turn":0},{"text":7},"x",{"text":""}]})", "## 🤖 Assistant\n\nHi\n\n---\n\n"},
      {"neither text nor thoughts: the heading alone", "assistant", R"({"text":5,"thoughts":[]})",
       "## 🤖 Assistant\n\n---\n\n"},
      {"a part with a call and its result, then parts that are no tool parts", "model",
       R"({"parts":[{"functionCall":{"name":"ls","args":{"dir":"/"}},"functionResponse":{"name":"ls","response":["a"]}},
                    {"text":"plain"},"x",{"functionCall":"odd","functionResponse":{"response":null}}]})",
       "## 🤖 Assistant\n\n**🔧 Tool Call: `ls`**\n```json\n{\n  \"dir\": \"/\"\n}\n```\n\n"
       "**📤 Tool Result: `ls`**\n```\n[\n  \"a\"\n]\n```\n\n"
       "**🔧 Tool Call: `unknown`**\n```json\n\n```\n\n**📤 Tool Result: `unknown`**\n```\nnull\n```\n\n---\n\n"},
      {"another role keeps its own name", "system", R"({"text":"Be brief."})", "## system\n\nBe brief.\n\n---\n\n"},
  };
  // The title block is compared in every case, so a section may neither add to it nor swallow its
  // separator.
  const std::string head = "# T\n\n*Exported: 2026-03-04 05:06 UTC*\n\n---\n\n";
  for (const auto& c : cases)
    EXPECT_EQ(chat_export::markdown_document("T", {message_of(c.role, c.data)}, kExportedAt), head + c.section)
        << c.label;
}

// Long tool results are cut at 2000 bytes, never inside a character, with the whole length in characters.
TEST(ChatExportMarkdown, LongToolResults) {
  struct Case {
    const char* label;
    std::string response; // printed as a JSON string, so with its two quotes
    std::string shown;
  };
  const std::string plain(1999, 'a');                    // 2001 bytes printed
  const std::string wide = std::string(1998, 'b') + "é"; // "é" takes bytes 2000 and 2001 of the print
  // At the limit, 1998 letters and two quotes make 2000 bytes and are shown whole. One byte over,
  // the cut drops the closing quote. In the last row a cut at 2000 would split "é", so it moves
  // back to 1999 bytes; the total is 2 quotes + 1998 + 1 + 2 = 2003 characters, though the print
  // has 2004 bytes.
  const Case cases[] = {
      {"exactly the limit", std::string(1998, 'c'), "\"" + std::string(1998, 'c') + "\""},
      {"one byte over", plain, "\"" + plain.substr(0, 1999) + "...\n*(truncated, 2001 chars total)*"},
      {"a character across the mark", wide + "zz",
       "\"" + std::string(1998, 'b') + "...\n*(truncated, 2003 chars total)*"},
  };
  for (const auto& c : cases) {
    stored::Message message;
    message.id = "m";
    message.role = "model";
    // json::array fixes the outer list as an array; the inner brace lists, made of pairs that
    // start with a string, become objects.
    message.data["parts"] = json::array({{{"functionResponse", {{"name", "grep"}, {"response", c.response}}}}});
    std::string markdown = chat_export::markdown_document("T", {message}, kExportedAt);
    std::string expected = "## 🤖 Assistant\n\n**📤 Tool Result: `grep`**\n```\n" + c.shown + "\n```\n\n---\n\n";
    // Guards the subtraction below: with a shorter document the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(markdown.size(), expected.size()) << c.label;
    EXPECT_EQ(markdown.substr(markdown.size() - expected.size()), expected) << c.label;
  }
}

} // namespace
