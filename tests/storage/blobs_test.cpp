/*
 * Checks how file contents inside chat messages are moved to a shared blobs table on save and put
 * back on load. The fixture saves messages through the production call, then loads them in the
 * loader's steps: read the message, collect the hashes of both file lists, fetch their contents,
 * fill them in. Tests compare that result with the raw rows, so they see both what is stored and
 * what a reader gets. Two tests also call the cleaning, storing and fetching functions directly.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/blobs.hpp"
#include "storage/message_form.hpp"
#include "storage_test_support.hpp"

using namespace morvane;
using namespace morvane::storage_test;
using json = nlohmann::json;
namespace stored = morvane::commands::database;

namespace {

// "hello world\n" and its digest, as the interface would send them.
constexpr const char* kHelloBase64 = "aGVsbG8gd29ybGQK";
constexpr const char* kHelloHash = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";
// "other bytes" in Base64.
constexpr const char* kOtherBase64 = "b3RoZXIgYnl0ZXM=";

// The folder is declared before the connection because it supplies the path, and because members
// are destroyed in reverse: the database closes before its folder goes.
class Blobs : public ::testing::Test {
protected:
  void SetUp() override { insert_chat(connection_, "chat"); }

  // ASSERT_TRUE needs a function returning void and leaves only this helper, so the calling test
  // continues after a failed save.
  void save(json message) {
    auto saved = stored::internal_put_message(connection_, "chat", message);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // What a loader gives back for a stored message: its file lists with their contents restored.
  json load_with_files(const char* id) {
    json message = load_message(connection_, "chat", id);
    // One set serves both lists, so a hash named in uiFiles and in uiFilesData is looked up once.
    stored::HashSet hashes;
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (message.contains(key))
        stored::collect_hashes(message[key], hashes);
    }
    auto blobs = stored::fetch_blobs(connection_, std::move(hashes));
    EXPECT_TRUE(blobs);
    for (const char* key : {"uiFiles", "uiFilesData"}) {
      if (message.contains(key))
        stored::rehydrate_files(message[key], *blobs);
    }
    return message;
  }

  // Reads the data column as stored, before any content is restored. Bind positions count from 1,
  // result columns from 0.
  std::string stored_data(const char* id) {
    auto row = connection_.prepare("SELECT data FROM messages WHERE id = ?");
    row->bind(1, id);
    EXPECT_TRUE(row->step().value_or(false));
    return row->text(0);
  }

  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

// A null pointer leaves the key out altogether instead of writing a JSON null.
json file(const char* name, const char* hash, const char* base64) {
  json object = {{"name", name}};
  if (hash)
    object["sha256"] = hash;
  if (base64)
    object["base64"] = base64;
  return object;
}

json message_with(const char* id, json ui_files, json ui_files_data = nullptr) {
  json message = {{"id", id}, {"role", "user"}, {"timestamp", 1}, {"uiFiles", std::move(ui_files)}};
  if (!ui_files_data.is_null())
    message["uiFilesData"] = std::move(ui_files_data);
  return message;
}

// Three copies of the same content, under two file names and in two lists, must end up as one row.
TEST_F(Blobs, ContentIsStoredOncePerHashAndComesBackOnLoad) {
  save(message_with("m1", json::array({file("a.txt", kHelloHash, kHelloBase64)}),
                    json::array({file("a.txt", kHelloHash, kHelloBase64)})));
  save(message_with("m2", json::array({file("copy.txt", kHelloHash, kHelloBase64)})));

  EXPECT_EQ(query_int(connection_, "SELECT count(*) FROM blobs"), 1);
  // The exact text shows that base64 is gone while the hash stays as the reference, and that id,
  // role and timestamp are not repeated in data.
  EXPECT_EQ(stored_data("m2"), std::string(R"({"uiFiles":[{"name":"copy.txt","sha256":")") + kHelloHash + R"("}]})");
  auto loaded = load_with_files("m1");
  EXPECT_EQ(loaded["uiFiles"][0]["base64"], kHelloBase64);
  EXPECT_EQ(loaded["uiFilesData"][0]["base64"], kHelloBase64);
}

TEST_F(Blobs, ContentThatDoesNotMatchItsHashStaysInsideItsFile) {
  save(message_with("real", json::array({file("a.txt", kHelloHash, kHelloBase64)})));
  // Claims the stored file's hash with other bytes: it must neither replace nor borrow the stored content.
  save(message_with("liar",
                    json::array({file("b.txt", kHelloHash, kOtherBase64), file("c.txt", kHelloHash, "not base64!"),
                                 file("d.txt", "abc", kOtherBase64)})));

  EXPECT_EQ(query_int(connection_, "SELECT count(*) FROM blobs"), 1);
  auto liar = load_with_files("liar");
  // This file's hash does have stored content, so the fetch finds "hello world"; restoring must
  // not overwrite the base64 the file still carries.
  EXPECT_EQ(liar["uiFiles"][0]["base64"], kOtherBase64);
  EXPECT_EQ(liar["uiFiles"][1]["base64"], "not base64!");
  EXPECT_EQ(liar["uiFiles"][2]["base64"], kOtherBase64);
  EXPECT_EQ(load_with_files("real")["uiFiles"][0]["base64"], kHelloBase64);
}

TEST_F(Blobs, FilesWithoutAUsableHashAreLeftAlone) {
  json files = json::array({file("no-hash", nullptr, kHelloBase64),
                            {{"sha256", 5}, {"base64", kHelloBase64}},
                            file("path-only", kHelloHash, nullptr),
                            "not an object"});
  json original = files;
  stored::BlobMap blobs;
  // Each entry fails a different condition: no hash, a hash that is a number, no content to store,
  // and not an object at all.
  stored::clean_files(files, blobs);
  EXPECT_EQ(files, original);
  EXPECT_TRUE(blobs.empty());

  // A hash with no stored content loads without one, and no error.
  save(message_with("m", files));
  auto loaded = load_with_files("m");
  EXPECT_FALSE(loaded["uiFiles"][2].contains("base64"));
  EXPECT_EQ(loaded["uiFiles"][0]["base64"], kHelloBase64);
}

TEST_F(Blobs, FetchReadsManyHashesInBatchesAndFailsOnlyOnStorageErrors) {
  stored::BlobMap many;
  stored::HashSet wanted;
  // Real digests of "0" to "119" give 120 distinct keys, each with its own content, so a mix-up
  // between batches would show.
  for (int i = 0; i < 120; ++i) {
    std::string hash = stored::sha256_hex(std::to_string(i));
    many[hash] = "content-" + std::to_string(i);
    wanted.insert(hash);
  }
  ASSERT_TRUE(stored::store_blobs(connection_, many));
  // An unknown hash is simply absent from the result: 121 are asked for, 120 come back, and the
  // call succeeds.
  wanted.insert("not-stored");
  auto found = stored::fetch_blobs(connection_, wanted);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 120u);
  EXPECT_EQ(*found, many);

  // The row exists but its content cannot be read as text, which must be an error and not pass for
  // a missing hash.
  ASSERT_TRUE(connection_.execute_batch("INSERT INTO blobs VALUES ('null-content', NULL)"));
  auto failed = stored::fetch_blobs(connection_, {"null-content"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Invalid column type Null at index: 1, name: content");

  // No query at all for an empty set: it succeeds even where the table is gone.
  ASSERT_TRUE(connection_.execute_batch("DROP TABLE blobs"));
  EXPECT_TRUE(stored::fetch_blobs(connection_, {}));
  EXPECT_FALSE(stored::fetch_blobs(connection_, {"x"}));
}

} // namespace
