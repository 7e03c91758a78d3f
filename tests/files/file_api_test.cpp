// The Files service client against a loopback stand-in: the exact upload request, the listing and its map of
// uploaded files, metadata and delete answers, the key in its header only, and the SHA-256 display names.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/file_api.hpp"
#include "files_standin.hpp"
#include "http/client.hpp"
#include "settings/credentials.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::commands::file_api {
namespace {

using files_test::Answer;
using files_test::FilesStandin;
using nlohmann::json;

constexpr const char* kKey = "gm-secret-key";

class FileApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    UPLOADED_FILES_CACHE().replace_all({});
    ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, "gemini", kKey));
  }
  // The lookup's answer; a failure fails the test.
  std::optional<std::string> lookup(const std::string& name) {
    auto found = find_uploaded_file(temp.app, client, name);
    EXPECT_TRUE(found) << found.error().message;
    return found.value_or(std::nullopt);
  }
  // Every request carried the key in its header and nowhere in its address.
  void expect_key_in_header_only() {
    const auto requests = standin.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("x-goog-api-key"), kKey) << r.target;
      EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
      EXPECT_EQ(r.target.find("key="), std::string::npos) << r.target;
    }
  }

  test_support::TempApp temp;
  http::Client client;
  FilesStandin standin;
  test_support::ScopedEnv gemini{"MORVANE_BASE_URL_GEMINI", standin.url().c_str()};
};

TEST(FileApiDigest, Sha256OfFilesAndTheSystemTextForAMissingOne) {
  test_support::TempFolder folder{"morvane-sha"};
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // More than one read piece: one million "a".
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [bytes, digest] : cases) {
    const auto path = folder.path() / "f.bin";
    test_support::write_file(path, bytes);
    EXPECT_EQ(sha256_file(path), digest);
  }
  EXPECT_EQ(sha256_file(folder.path() / "missing").error().message, "No such file or directory (os error 2)");
}

TEST_F(FileApiTest, UploadSendsTheExactMultipartRequest) {
  const auto file = temp.root.path() / "clip.bin";
  const std::string bytes("\x00\x01\r\n--foo_bar_baz\xff", 17);
  test_support::write_file(file, bytes);
  standin.upload = {200, R"({"file": {"name": "files/abc", "uri": "https://files/abc", "state": "ACTIVE"}})"};

  auto answer = upload_file(temp.app, client, file.string(), "video/mp4", "my \"clip\"\\1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["file"]["name"], "files/abc");

  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/upload/v1beta/files");
  EXPECT_EQ(r.header("X-Goog-Upload-Protocol"), "multipart");
  EXPECT_EQ(r.header("Content-Type"), "multipart/related; boundary=foo_bar_baz");
  const std::string expected = "--foo_bar_baz\r\n"
                               "Content-Type: application/json; charset=UTF-8\r\n\r\n"
                               "{\"file\": {\"displayName\": \"my \\\"clip\\\"\\\\1\"}}\r\n"
                               "--foo_bar_baz\r\n"
                               "Content-Type: video/mp4\r\n\r\n" +
                               bytes + "\r\n--foo_bar_baz--";
  EXPECT_EQ(r.body, expected);
  expect_key_in_header_only();
}

// Only a regular file is read for an upload or a display name: a device never ends, a FIFO would block the call
// and the kernel's files hold the process's secrets. Each is refused before anything is sent.
TEST_F(FileApiTest, UploadsAndDisplayNamesReadRegularFilesOnly) {
  const auto fifo = temp.root.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo.string(), fifo.string() + " is not a regular file"},
      // A folder gets the system's own answer, as every reader of a caller's path gives it.
      {temp.root.path().string(), "Is a directory (os error 21)"},
      {"/proc/self/environ", "/proc/self/environ is a file of the kernel's process and system information, not a "
                             "regular file"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto uploaded = upload_file(temp.app, client, path, "video/mp4", "d");
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message, error);
    auto digest = sha256_file(path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, error);
  }
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(FileApiTest, CommandFailures) {
  standin.upload = {400, "bad upload"};
  standin.list = {503, "down"};
  standin.file_route("gone", {{404, "{}"}});
  standin.file_route("broken", {{500, "boom"}});
  const auto file = temp.root.path() / "a.txt";
  test_support::write_file(file, "x");

  EXPECT_EQ(upload_file(temp.app, client, file.string(), "text/plain", "d").error().message,
            "Upload failed: bad upload");
  EXPECT_EQ(upload_file(temp.app, client, (temp.root.path() / "none").string(), "text/plain", "d").error().message,
            "No such file or directory (os error 2)");
  EXPECT_EQ(list_files(temp.app, client).error().message, "List files failed: down");
  EXPECT_EQ(get_provider_file_metadata(temp.app, client, "files/gone").error().message, "FILE_NOT_FOUND");
  EXPECT_EQ(get_provider_file_metadata(temp.app, client, "files/broken").error().message,
            "Get metadata failed (500): boom");
  EXPECT_EQ(delete_provider_file(temp.app, client, "files/broken").error().message, "Delete file failed: boom");
  expect_key_in_header_only();

  // Without a stored key nothing is sent.
  const auto sent = standin.requests().size();
  ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, "gemini", ""));
  EXPECT_EQ(list_files(temp.app, client).error().message, "API Key not found");
  EXPECT_EQ(find_uploaded_file(temp.app, client, "x").error().message, "API Key not found");
  EXPECT_EQ(standin.requests().size(), sent);
}

TEST_F(FileApiTest, MetadataAndDeleteAnswers) {
  standin.file_route("abc", {{200, R"({"name": "files/abc", "state": "ACTIVE"})"}});
  auto metadata = get_provider_file_metadata(temp.app, client, "files/abc");
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(*metadata, json::parse(R"({"name": "files/abc", "state": "ACTIVE"})"));
  auto deleted = delete_provider_file(temp.app, client, "files/abc");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(standin.count("DELETE", "/v1beta/files/abc"), 1u);
}

TEST_F(FileApiTest, LookupListsOnceThenAnswersFromTheMap) {
  standin.list = {200, R"({"files": [{"displayName": "d1"}, {"displayName": "d1", "uri": "u1"},
                                     {"displayName": "d1", "uri": "later"}, 7, {"displayName": "d2", "uri": "u2"}]})"};
  EXPECT_EQ(lookup("d1"), std::optional<std::string>("u1"));
  EXPECT_EQ(lookup("d1"), std::optional<std::string>("u1"));
  EXPECT_EQ(standin.count("GET", "/v1beta/files"), 1u);
  // A name the service does not hold: absent, and asked again next time.
  EXPECT_EQ(lookup("d3"), std::optional<std::string>());
  EXPECT_EQ(lookup("d3"), std::optional<std::string>());
  EXPECT_EQ(standin.count("GET", "/v1beta/files"), 3u);
  // A refused listing is absent, not an error; an answer that is not JSON is an error.
  standin.list = {500, "no"};
  EXPECT_EQ(lookup("d4"), std::optional<std::string>());
  standin.list = {200, "not json"};
  EXPECT_FALSE(find_uploaded_file(temp.app, client, "d4"));
  expect_key_in_header_only();
}

TEST_F(FileApiTest, ListingRebuildsTheMap) {
  UPLOADED_FILES_CACHE().insert("stale", "old-uri");
  standin.list = {200, R"({"files": [{"displayName": "a", "uri": "ua"}, {"displayName": "a", "uri": "ua2"},
                                     {"displayName": "b"}]})"};
  auto listed = list_files(temp.app, client);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["files"].size(), 3u);
  EXPECT_EQ(UPLOADED_FILES_CACHE().find("a"), std::optional<std::string>("ua2"));
  EXPECT_EQ(UPLOADED_FILES_CACHE().find("stale"), std::nullopt);
  EXPECT_EQ(UPLOADED_FILES_CACHE().find("b"), std::nullopt);

  // No file uploaded yet: the answer has no "files" and the map ends empty.
  standin.list = {200, "{}"};
  listed = list_files(temp.app, client);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, json::object());
  EXPECT_EQ(UPLOADED_FILES_CACHE().find("a"), std::nullopt);
  // A refused listing leaves the map as it was.
  UPLOADED_FILES_CACHE().insert("kept", "k");
  standin.list = {500, "no"};
  EXPECT_FALSE(list_files(temp.app, client));
  EXPECT_EQ(UPLOADED_FILES_CACHE().find("kept"), std::optional<std::string>("k"));
}

} // namespace
} // namespace morvane::commands::file_api
