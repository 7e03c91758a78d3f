// The Files service commands through the headless program against the loopback stand-in: the key set through the
// key command travels in its header, and each command answers the service's JSON or its failure text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files_standin.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::files_test {
namespace {

using nlohmann::json;

TEST(FilesCommands, EachCommandAnswersTheServiceThroughTheProgram) {
  FilesStandin standin;
  standin.upload = {200, R"({"file": {"name": "files/n1", "uri": "https://files/n1"}})"};
  standin.list = {200, R"({"files": [{"name": "files/n1", "displayName": "d", "uri": "https://files/n1"}]})"};
  standin.file_route("n1", {{200, R"({"name": "files/n1", "state": "ACTIVE"})"}});
  standin.file_route("gone", {{404, "{}"}});
  test_support::TempFolder root{"morvane-files-commands"};
  test_support::write_file(root.path() / "clip.mp4", "video bytes");
  test_support::HeadlessProgram program(MORVANE_BINARY, root.path(), {{"MORVANE_BASE_URL_GEMINI", standin.url()}});

  EXPECT_EQ(program.call("list_files", json::object())["err"], "API Key not found");
  program.ok("set_provider_api_key", {{"providerId", "gemini"}, {"key", "gm-headless"}});

  EXPECT_EQ(
      program.ok("upload_file",
                 {{"filePath", (root.path() / "clip.mp4").string()}, {"mimeType", "video/mp4"}, {"displayName", "d"}}),
      json::parse(standin.upload.body));
  EXPECT_EQ(program.ok("list_files", json::object()), json::parse(standin.list.body));
  EXPECT_EQ(program.ok("get_provider_file_metadata", {{"name", "files/n1"}}),
            json({{"name", "files/n1"}, {"state", "ACTIVE"}}));
  EXPECT_EQ(program.call("get_provider_file_metadata", {{"name", "files/gone"}})["err"], "FILE_NOT_FOUND");
  EXPECT_EQ(program.ok("delete_provider_file", {{"name", "files/n1"}}), json(nullptr));

  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body, "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                              "{\"file\": {\"displayName\": \"d\"}}\r\n"
                              "--foo_bar_baz\r\nContent-Type: video/mp4\r\n\r\nvideo bytes\r\n--foo_bar_baz--");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-goog-api-key"), "gm-headless") << r.target;
    EXPECT_EQ(r.target.find("key"), std::string::npos) << r.target;
  }
  EXPECT_EQ(requests[4].method, "DELETE");
}

} // namespace
} // namespace morvane::files_test
