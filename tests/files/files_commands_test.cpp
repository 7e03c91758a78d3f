// The Files service commands through the headless program against the loopback stand-in: the key set through the
// key command travels in its header, and each command answers the service's JSON or its failure text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files_standin.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::files_test {
namespace {

using nlohmann::json;

// Drives a headless program through JSON commands and compares each answer exactly, in three
// independent tests. The first scripts a loopback server, points the program's base URL at it,
// then checks both the answers and the requests the server kept. The second runs the local file
// commands as one chain on a temporary workspace, where each step works on what earlier steps left
// on disk, so their order matters. The third gives a blank workspace path and expects a report
// instead of a disk check.
TEST(FilesCommands, EachCommandAnswersTheServiceThroughTheProgram) {
  // Declared before the program, so it is destroyed after it: the server is still there for as
  // long as the program runs.
  FilesStandin standin;
  standin.upload = {200, R"({"file": {"name": "files/n1", "uri": "https://files/n1"}})"};
  standin.list = {200, R"({"files": [{"name": "files/n1", "displayName": "d", "uri": "https://files/n1"}]})"};
  // This one scripted answer serves both the metadata request and the later delete, because a
  // route repeats its last answer once the others are used up.
  standin.file_route("n1", {{200, R"({"name": "files/n1", "state": "ACTIVE"})"}});
  standin.file_route("gone", {{404, "{}"}});
  test_support::TempFolder root{"morvane-files-commands"};
  test_support::write_file(root.path() / "clip.mp4", "video bytes");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(),
                                        {{"MORVANE_BASE_URL_GEMINI", standin.url()}});

  // No key is stored yet, so the command must fail before it sends anything; the count of five
  // requests below would be six otherwise.
  EXPECT_EQ(program.call("list_files", json::object())["err"], "API Key not found");
  program.ok("set_provider_api_key", {{"providerId", "gemini"}, {"key", "gm-headless"}});

  EXPECT_EQ(
      program.ok("upload_file",
                 {{"filePath", (root.path() / "clip.mp4").string()}, {"mimeType", "video/mp4"}, {"displayName", "d"}}),
      json::parse(standin.upload.body));
  EXPECT_EQ(program.ok("list_files", json::object()), json::parse(standin.list.body));
  EXPECT_EQ(program.ok("get_provider_file_metadata", {{"name", "files/n1"}}),
            json({{"name", "files/n1"}, {"state", "ACTIVE"}}));
  // The scripted 404 has an empty JSON object as its body, so the failure text has to come from
  // the status.
  EXPECT_EQ(program.call("get_provider_file_metadata", {{"name", "files/gone"}})["err"], "FILE_NOT_FOUND");
  // The server answers the delete with the file's JSON, yet the command must yield null.
  EXPECT_EQ(program.ok("delete_provider_file", {{"name", "files/n1"}}), json(nullptr));

  const auto requests = standin.requests();
  // Upload, list, two metadata reads and the delete make five. The assertion ends the test on a
  // mismatch, before the indexes 0 and 4 are used.
  ASSERT_EQ(requests.size(), 5u);
  // The metadata part comes before the file's bytes, and the closing boundary has no line break
  // after it; the comparison is byte for byte.
  EXPECT_EQ(requests[0].body, "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                              "{\"file\": {\"displayName\": \"d\"}}\r\n"
                              "--foo_bar_baz\r\nContent-Type: video/mp4\r\n\r\nvideo bytes\r\n--foo_bar_baz--");
  // The key belongs in the header alone: a key passed as a query parameter would show up in the
  // target.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-goog-api-key"), "gm-headless") << r.target;
    EXPECT_EQ(r.target.find("key"), std::string::npos) << r.target;
  }
  EXPECT_EQ(requests[4].method, "DELETE");
}

// The fifteen local file commands through the program: each reads `workspacePath` and `args` and answers the
// tool's text or its failure text.
TEST(FilesCommands, LocalFileCommandsAnswerThroughTheProgram) {
  test_support::TempFolder root{"morvane-file-commands"};
  const std::string ws = (root.path() / "ws").string();
  test_support::write_file(root.path() / "ws" / "a.txt", "one\ntwo\n");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  // Folds both outcomes into one string, so that a refusal can be compared like a normal answer,
  // with "ERR " in front.
  const auto call = [&](const char* command, const json& args) {
    const json answer = program.call(command, {{"workspacePath", ws}, {"args", args}});
    return answer.contains("ok") ? answer["ok"].get<std::string>() : "ERR " + answer["err"].get<std::string>();
  };
  const std::string code_two = "--- File: a.txt (Showing lines 2 to 2 of 2 total lines) ---\n2 | ";
  EXPECT_TRUE(call("read_file", {{"path", "a.txt"}, {"start_line", 2}}).starts_with(code_two));
  // A line is shown as number, code and text. The code is what stands between "2 | " and " | two";
  // the 4 is the length of "2 | ".
  const std::string read = call("read_file", {{"path", "a.txt"}});
  const std::string code = read.substr(read.rfind("2 | ") + 4, read.rfind(" | two") - read.rfind("2 | ") - 4);
  EXPECT_NE(read.find("[CACHED]"), std::string::npos);
  EXPECT_EQ(call("patch_file_by_line",
                 {{"path", "a.txt"}, {"edits", {{{"line_number", 2}, {"expected_hash", code}, {"new_content", "2"}}}}}),
            "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
  // The context line " 2" shows that this patch starts from the file as the previous one left it.
  EXPECT_EQ(call("patch_file", {{"path", "a.txt"}, {"search_text", "one"}, {"replace_text", "1"}}),
            "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n-one\n+1\n 2\n");
  EXPECT_EQ(call("bulk_patch_file", {{"path", "a.txt"}, {"edits", {{{"search_text", "x"}, {"replace_text", "y"}}}}}),
            "ERR Error: Aborted bulk patch. The exact search_text for edit #1 was not found in the file.");
  // The folder d does not exist yet, so the write has to create it; a new file is a diff from zero
  // lines.
  EXPECT_EQ(call("write_file", {{"path", "d/b.txt"}, {"content", "b\n"}}),
            "--- a/d/b.txt\n+++ b/d/b.txt\n@@ -0,0 +1 @@\n+b\n");
  EXPECT_EQ(call("append_to_file", {{"path", "d/b.txt"}, {"content", "c"}}), "Successfully appended to d/b.txt");
  EXPECT_EQ(call("count_lines", {{"path", "d/b.txt"}}), "The file d/b.txt has 3 lines.");
  EXPECT_EQ(call("tail_file", {{"path", "d/b.txt"}, {"lines", 1}}),
            "--- File: d/b.txt (Showing last 1 lines) ---\n3 | c\n");
  // Just the first 15 characters are compared, up to the L that opens the second line; a file of a
  // few bytes rounds to 0.00 KB.
  EXPECT_EQ(call("get_file_metadata", {{"path", "d/b.txt"}}).substr(0, 15), "Size: 0.00 KB\nL");
  EXPECT_EQ(call("create_directory", {{"path", "e"}}), "Successfully created directory e");
  EXPECT_EQ(call("move_file", {{"source_path", "d/b.txt"}, {"dest_path", "e/b.txt"}}),
            "Successfully moved d/b.txt to e/b.txt");
  EXPECT_EQ(call("search_files", {{"query", "c"}, {"searchPath", "."}}), "e/b.txt:3: c");
  // The search starts in e, so a.txt is left out, but the path found is still relative to the
  // workspace.
  EXPECT_EQ(call("find_files", {{"patterns", {"*.txt"}}, {"searchPath", "e"}}), "e/b.txt");
  // After the move d holds no file, and the same command that deletes files removes the folder.
  EXPECT_EQ(call("delete_file", {{"path", "d"}}), "Successfully deleted d");
  const std::string listing = call("list_directory", {{"path", ""}});
  EXPECT_NE(listing.find("[DIR] e"), std::string::npos);
  EXPECT_EQ(listing.find("[DIR] d"), std::string::npos);
  // An empty path means the workspace itself, as the listing above shows, so deleting it must be
  // refused.
  EXPECT_EQ(call("delete_file", {{"path", ""}}), "ERR Refusing to delete the workspace root directory");
  EXPECT_EQ(call("read_file", {{"path", "none"}}), "ERR No such file or directory (os error 2)");
}

// Without a workspace a path is not taken from the filesystem root: the report says there is none and no test file
// is written anywhere.
TEST(FilesCommands, AccessDiagnosticsWithoutAWorkspaceCheckNothing) {
  test_support::TempFolder root{"morvane-fs-access"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  // Joined to an empty workspace, these would become the root itself and /etc. The single space
  // passed as the workspace must count as empty too.
  for (const std::string path : {".", "etc"}) {
    EXPECT_EQ(program.ok("check_fs_access", {{"workspacePath", " "}, {"path", path}}),
              "Diagnostics for: " + path + "\n❌ No workspace: the workspace path is empty; nothing was checked\n");
  }
  EXPECT_FALSE(std::filesystem::exists("/.velvet_access_test"));
}

} // namespace
} // namespace morvane::files_test
