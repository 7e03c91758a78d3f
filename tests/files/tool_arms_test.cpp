// The file tools' arms through the tool executor: on a folder of this machine and on an SSH workspace served by
// the test's own sshd (the same machine, so the test reads the remote files back directly). Each arm is written
// once against the workspace executor, so one table of cases runs on both.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/line_code.hpp"
#include "files/tool_rows.hpp"
#include "http/test_server.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "support/file_modes.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "tools/execute_tool.hpp"
#include "workspace/pool.hpp"

namespace {

namespace fs = std::filesystem;
namespace profiles = morvane::user_settings::workspace_profiles;
namespace tool_executor = morvane::commands::tool_executor;
using morvane::CancellationToken;
using morvane::Result;
using morvane::commands::filesystem::persistent_hex_code;
using morvane::test_support::HeldToFileModes;
using morvane::test_support::read_file;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempFolder;
using morvane::test_support::write_file;
using nlohmann::json;

constexpr const char* kRemote = "/projects/remote-app";

std::string text_of(const Result<json>& result) {
  if (!result)
    return "ERR:" + result.error().message;
  return result->is_string() ? result->get<std::string>() : result->dump();
}

class FileToolArms : public ::testing::Test {
protected:
  explicit FileToolArms(SshServer::Options options = {}) : server(std::move(options)) {}

  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  TempFolder data{"morvane-file-arms"};
  TempFolder local{"morvane-file-arms-local"};
  ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
  morvane::shell::testing::Harness harness;
  tool_executor::ToolTable table;

  void SetUp() override {
    tool_executor::add_tools(table);
    morvane::files::add_tools(table);
    harness.start(morvane::shell::Builder());
    harness.handle().manage<morvane::workspace_executor::ExecutorPool>();
    ASSERT_TRUE(morvane::database::initialize_database().has_value());
    profiles::WorkspaceProfile profile;
    profile.path = kRemote;
    profile.name = "remote";
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    auto id = profiles::insert_profile(morvane::user_settings::AppData{harness.handle().data_folder()}, profile);
    ASSERT_TRUE(id.has_value()) << id.error().message;
  }
  void TearDown() override {
    morvane::workspace_executor::pool::close_all(harness.handle().state<morvane::workspace_executor::ExecutorPool>());
  }

  Result<json> remote(const std::string& name, const json& args) { return call(kRemote, name, args); }
  Result<json> on_this_machine(const std::string& name, const json& args) {
    return call(local.path().string(), name, args);
  }
  Result<json> call(const std::string& workspace, const std::string& name, const json& args) {
    const tool_executor::ToolContext context{harness.handle(), workspace, 1, "", nullptr};
    return tool_executor::execute_tool(table, context, name, args, CancellationToken());
  }
  fs::path on_server(const std::string& path) const { return server.workspace() / path; }
};

std::string numbered(int n, const std::string& line) {
  return std::to_string(n) + " | " + persistent_hex_code(line) + " | " + line + "\n";
}

// The bytes of a UTF-16 file holding `text` after its byte-order mark.
std::string utf16_file(std::u16string_view text, bool big_endian) {
  std::string bytes;
  for (const char16_t unit : u"\uFEFF" + std::u16string(text)) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

// Each case runs on a folder of this machine, on the SSH workspace, on one whose host's shell prints text before
// every command and on one whose account's start-up file sets strict options and defines a `cd` that lists, with
// the same answers and the same files; a failure is compared by its "ERR:" mark only, as its wording comes from the
// side's own system.
enum class Side { here, over_ssh, over_chatty_ssh, over_strict_ssh };

SshServer::Options server_of(Side side) {
  if (side == Side::over_chatty_ssh)
    return {.startup_script = morvane::test_support::kChattyStartupScript};
  if (side == Side::over_strict_ssh)
    return {.startup_script = morvane::test_support::kStrictStartupScript};
  return {};
}

class FileToolsBothWays : public FileToolArms, public ::testing::WithParamInterface<Side> {
protected:
  FileToolsBothWays() : FileToolArms(server_of(GetParam())) {}

  Result<json> run(const std::string& name, const json& args) {
    return GetParam() == Side::here ? on_this_machine(name, args) : remote(name, args);
  }
  fs::path at(const std::string& path) const {
    return GetParam() == Side::here ? local.path() / path : on_server(path);
  }
};

INSTANTIATE_TEST_SUITE_P(Sides, FileToolsBothWays,
                         ::testing::Values(Side::here, Side::over_ssh, Side::over_chatty_ssh, Side::over_strict_ssh),
                         [](const auto& info) {
                           return info.param == Side::here              ? "Here"
                                  : info.param == Side::over_ssh        ? "OverSsh"
                                  : info.param == Side::over_chatty_ssh ? "OverChattySsh"
                                                                        : "OverStrictSsh";
                         });

TEST_P(FileToolsBothWays, ReadingTexts) {
  write_file(at("a.txt"), "one\r\ntwo\r\nthree");
  write_file(at("empty.txt"), "");
  std::string hundred_twenty;
  for (int n = 1; n <= 120; ++n)
    hundred_twenty += "line " + std::to_string(n) + "\n";
  write_file(at("long.txt"), hundred_twenty);
  write_file(at("latin1.txt"), "caf\xE9\nok\n");
  const std::string latin1_note =
      "[Not UTF-8: this file is text in another encoding (such as Latin-1): it holds bytes that are not UTF-8, shown "
      "with U+FFFD (\uFFFD) for those bytes. The patch tools leave it as it is; write_file would save it as UTF-8.]\n";
  write_file(at("mib.bin"), std::string(1'048'576, 'x'));
  write_file(at("mib1.bin"), std::string(1'048'577, 'x'));
  fs::create_directories(at("sub/empty"));
  write_file(at("sub/f.txt"), "x");

  const std::string header = "--- File: a.txt (Showing lines ";
  const std::string all_three = numbered(1, "one") + numbered(2, "two") + numbered(3, "three");
  struct Case {
    const char* tool;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", "a.txt"}}, header + "1 to 3 of 3 total lines) ---\n" + all_three},
      // The codes of an unchanged file are remembered from the first read.
      {"read_file",
       {{"path", "a.txt"}, {"start_line", 0}, {"end_line", 99}},
       header + "1 to 3 of 3 total lines) [CACHED] ---\n" + all_three},
      {"read_file", {{"path", "a.txt"}, {"start_line", 10}}, header + "10 to 3 of 3 total lines) [CACHED] ---\n"},
      {"read_file",
       {{"path", "a.txt"}, {"start_line", 5}, {"end_line", 2}},
       header + "5 to 2 of 3 total lines) [CACHED] ---\n"},
      {"read_file", {{"path", "empty.txt"}}, "--- File: empty.txt (Showing lines 1 to 0 of 0 total lines) ---\n"},
      // Shown with U+FFFD for the byte that is not UTF-8, and said so.
      {"read_file",
       {{"path", "latin1.txt"}, {"end_line", 1}},
       "--- File: latin1.txt (Showing lines 1 to 1 of 2 total lines) ---\n" + latin1_note + "1 | " +
           persistent_hex_code("caf\uFFFD") + " | caf\uFFFD\n"},
      {"read_file", {{"path", "missing.txt"}}, "ERR:"},
      {"read_file", {{"path", "a.txt"}, {"start_line", "2"}}, "ERR:Invalid arguments for tool 'read_file': "},
      {"tail_file",
       {{"path", "long.txt"}, {"lines", 2}},
       "--- File: long.txt (Showing last 2 lines) ---\n119 | line 119\n120 | line 120\n"},
      {"tail_file", {{"path", "a.txt"}, {"lines", 0}}, "--- File: a.txt (Showing last 0 lines) ---\n"},
      {"tail_file",
       {{"path", "a.txt"}, {"lines", 500}},
       "--- File: a.txt (Showing last 3 lines) ---\n1 | one\n2 | two\n3 | three\n"},
      {"tail_file",
       {{"path", "latin1.txt"}},
       "--- File: latin1.txt (Showing last 2 lines) ---\n" + latin1_note + "1 | caf\uFFFD\n2 | ok\n"},
      {"count_lines", {{"path", "a.txt"}}, "The file a.txt has 3 lines."},
      {"count_lines", {{"path", "long.txt"}}, "The file long.txt has 120 lines."},
      {"count_lines", {{"path", "latin1.txt"}}, "ERR:stream did not contain valid UTF-8"},
      {"count_lines", {{"path", "empty.txt"}}, "The file empty.txt has 0 lines."},
      {"count_lines", {{"path", "missing.txt"}}, "ERR:"},
      {"list_directory", {{"path", "sub/empty"}}, ""},
      {"list_directory", {{"path", "missing"}}, "ERR:"},
      {"get_file_metadata", {{"path", "empty.txt"}}, "Size: 0.00 KB\nLast Modified: "},
      {"get_file_metadata", {{"path", "mib.bin"}}, "Size: 1024.00 KB\nLast Modified: "},
      {"get_file_metadata", {{"path", "mib1.bin"}}, "Size: 1.00 MB\nLast Modified: "},
      {"get_file_metadata", {{"path", "missing.txt"}}, "ERR:"},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(run(c.tool, c.args));
    if (std::string(c.tool) == "get_file_metadata" || c.expected.starts_with("ERR:"))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.tool << " " << c.args << "\n" << got;
    else
      EXPECT_EQ(got, c.expected) << c.tool << " " << c.args;
  }
  // A folder lists each entry with its kind (in the folder's own order).
  const std::string listing = text_of(run("list_directory", {{"path", "sub"}}));
  EXPECT_TRUE(listing == "[DIR] empty\n[FILE] f.txt" || listing == "[FILE] f.txt\n[DIR] empty") << listing;
  // The time is the file's own, in RFC 3339 at UTC, with its fraction of a second.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1709647629)) + std::chrono::milliseconds(250);
  fs::last_write_time(at("empty.txt"), fs::file_time_type::clock::from_sys(when));
  EXPECT_EQ(text_of(run("get_file_metadata", {{"path", "empty.txt"}})),
            "Size: 0.00 KB\nLast Modified: 2024-03-05T14:07:09.250+00:00");
}

TEST_P(FileToolsBothWays, WritesAndPatches) {
  write_file(at("three.txt"), "a x a x a\n");
  write_file(at("crlf.txt"), "a\r\nb\r\n");
  write_file(at("ab.txt"), "A B\n");
  write_file(at("append.txt"), "a\n");
  write_file(at("bytes.bin"), "ok\n\xFF\xFE\n");
  const std::string crlf_b = persistent_hex_code("b");
  struct Case {
    const char* tool;
    json args;
    std::string expected_prefix;
    const char* file;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "new/dir/n.txt"}, {"content", "hi\n"}},
       "--- a/new/dir/n.txt\n+++ b/new/dir/n.txt\n",
       "new/dir/n.txt",
       "hi\n"},
      {"write_file", {{"path", "three.txt"}, {"content", "a x a x a\n"}}, "", "three.txt", "a x a x a\n"},
      {"patch_file",
       {{"path", "three.txt"}, {"search_text", "a"}, {"replace_text", "b"}},
       "--- a/three.txt",
       "three.txt",
       "b x b x b\n"},
      {"patch_file",
       {{"path", "three.txt"}, {"search_text", ""}, {"replace_text", "Q"}},
       "ERR:Error: The exact search_text was not found in the file.",
       "three.txt",
       "b x b x b\n"},
      {"patch_file", {{"path", "missing.txt"}, {"search_text", "a"}, {"replace_text", "b"}}, "ERR:", "missing.txt", ""},
      {"patch_file",
       {{"path", "bytes.bin"}, {"search_text", "ok"}, {"replace_text", "OK"}},
       "ERR:Error: bytes.bin is not UTF-8: it is text in another encoding (such as Latin-1): it holds bytes that "
       "are not UTF-8. Editing it here would write it back as UTF-8",
       "bytes.bin",
       "ok\n\xFF\xFE\n"},
      {"patch_file_by_line",
       {{"path", "crlf.txt"}, {"edits", {{{"line_number", 2}, {"expected_hash", crlf_b}, {"new_content", "x"}}}}},
       "--- a/crlf.txt",
       "crlf.txt",
       "a\r\nx\r\n"},
      {"patch_file_by_line",
       {{"path", "crlf.txt"}, {"edits", {{{"line_number", 4}, {"expected_hash", "0"}, {"new_content", "x"}}}}},
       "ERR:Error: Line number 4 is out of range (1-3).",
       "crlf.txt",
       "a\r\nx\r\n"},
      {"bulk_patch_file",
       {{"path", "ab.txt"},
        {"edits", {{{"search_text", "A"}, {"replace_text", "B"}}, {{"search_text", ""}, {"replace_text", "C"}}}}},
       "ERR:Error: Aborted bulk patch. The exact search_text for edit #2 was not found in the file.",
       "ab.txt",
       "A B\n"},
      {"bulk_patch_file",
       {{"path", "ab.txt"},
        {"edits", {{{"search_text", "A"}, {"replace_text", "B"}}, {{"search_text", "B"}, {"replace_text", "C"}}}}},
       "--- a/ab.txt",
       "ab.txt",
       "C C\n"},
      {"append_to_file",
       {{"path", "append.txt"}, {"content", "x"}},
       "Successfully appended to append.txt",
       "append.txt",
       "a\n\nx"},
      {"append_to_file",
       {{"path", "fresh.txt"}, {"content", "x"}},
       "Successfully appended to fresh.txt",
       "fresh.txt",
       "\nx"},
      // Appending keeps the bytes already there, whatever they are.
      {"append_to_file",
       {{"path", "bytes.bin"}, {"content", "x"}},
       "Successfully appended to bytes.bin",
       "bytes.bin",
       "ok\n\xFF\xFE\n\nx"},
      {"create_directory", {{"path", "made/deep"}}, "Successfully created directory made/deep", nullptr, ""},
      {"create_directory", {{"path", "made/deep"}}, "Successfully created directory made/deep", nullptr, ""},
      {"move_file",
       {{"source_path", "fresh.txt"}, {"dest_path", "elsewhere/f.txt"}},
       "Successfully moved fresh.txt to elsewhere/f.txt",
       "elsewhere/f.txt",
       "\nx"},
      {"move_file",
       {{"source_path", "elsewhere/f.txt"}, {"dest_path", "made/f.txt"}},
       "Successfully moved elsewhere/f.txt to made/f.txt",
       "made/f.txt",
       "\nx"},
      {"move_file", {{"source_path", "not-there"}, {"dest_path", "x"}}, "ERR:", nullptr, ""},
      {"delete_file", {{"path", "made"}}, "Successfully deleted made", nullptr, ""},
      {"delete_file", {{"path", "not-there"}}, "ERR:", nullptr, ""},
      {"delete_file", {{"path", "."}}, "ERR:", "three.txt", "b x b x b\n"},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(run(c.tool, c.args));
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.tool << " " << c.args << "\n" << got;
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(got, "") << c.tool << " " << c.args;
    }
    if (c.file && !c.content.empty()) {
      EXPECT_EQ(read_file(at(c.file)), c.content) << c.tool << " " << c.args;
    }
  }
  EXPECT_FALSE(fs::exists(at("made")));
  EXPECT_FALSE(fs::exists(at("missing.txt")));
  EXPECT_FALSE(fs::exists(at("x")));
}

// A line patch checks the codes of the last read; a file changed since then is read afresh.
TEST_P(FileToolsBothWays, ALinePatchAfterARewriteChecksTheNewCodes) {
  write_file(at("f.txt"), "one\ntwo\n");
  ASSERT_TRUE(text_of(run("read_file", {{"path", "f.txt"}})).starts_with("--- File: f.txt"));
  ASSERT_EQ(text_of(run("write_file", {{"path", "f.txt"}, {"content", "uno\ntwo\n"}})).substr(0, 5), "--- a");
  const json stale{
      {"path", "f.txt"},
      {"edits", {{{"line_number", 1}, {"expected_hash", persistent_hex_code("one")}, {"new_content", "x"}}}}};
  EXPECT_TRUE(text_of(run("patch_file_by_line", stale)).starts_with("ERR:"))
      << text_of(run("patch_file_by_line", stale));
  EXPECT_EQ(read_file(at("f.txt")), "uno\ntwo\n");
}

// A log appended to every 20 ms while it is patched over and over loses no line: each patch either answers its diff
// or says the file changed while it was being patched, and then wrote nothing. Once the appends stop, a patch goes
// through.
TEST_P(FileToolsBothWays, APatchOfAGrowingFileLosesNoLine) {
  const fs::path log = at("app.log");
  write_file(log, "count: 0\n");
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread appender([&] {
    while (!stop.load()) {
      // Opened and written at once, as a logger writes a line: a writer that keeps the file open writes on into
      // the file it opened, whatever replaces the name.
      const std::string line = "line " + std::to_string(appended.load()) + "\n";
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string refusal = "ERR:Error: app.log changed while it was being patched, so nothing was written; read "
                              "it again and repeat the change.";
  int patched = 0;
  const auto patch = [&] {
    const std::string got =
        text_of(run("patch_file", {{"path", "app.log"},
                                   {"search_text", "count: " + std::to_string(patched) + "\n"},
                                   {"replace_text", "count: " + std::to_string(patched + 1) + "\n"}}));
    if (got.starts_with("--- a/app.log"))
      ++patched;
    else
      EXPECT_EQ(got, refusal);
  };
  for (int attempt = 0; attempt < 40; ++attempt)
    patch();
  stop = true;
  appender.join();
  const int while_growing = patched;
  patch();
  EXPECT_EQ(patched, while_growing + 1);
  std::string expected = "count: " + std::to_string(patched) + "\n";
  for (int line = 0; line < appended.load(); ++line)
    expected += "line " + std::to_string(line) + "\n";
  EXPECT_EQ(read_file(log), expected);
}

// A remote read stops at 200 KB: nothing computed from the cut text is written back or reported as the file.
TEST_F(FileToolArms, RemoteToolsRefuseAFileTheyCannotReadWhole) {
  std::string big;
  for (int n = 0; big.size() < 300'000; ++n)
    big += "line " + std::to_string(n) + " of a long file\n";
  write_file(on_server("big.txt"), big);
  write_file(on_server("bytes.bin"), "ok\n\xFF\xFE\n");
  const std::string first = persistent_hex_code("line 0 of a long file");
  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"patch_file", {{"path", "big.txt"}, {"search_text", "line 1 "}, {"replace_text", "LINE 1 "}}},
      {"patch_file_by_line",
       {{"path", "big.txt"}, {"edits", {{{"line_number", 1}, {"expected_hash", first}, {"new_content", "x"}}}}}},
      {"bulk_patch_file", {{"path", "big.txt"}, {"edits", {{{"search_text", "line 1 "}, {"replace_text", "L"}}}}}},
      {"count_lines", {{"path", "big.txt"}}},
      {"tail_file", {{"path", "big.txt"}}},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(remote(c.tool, c.args));
    EXPECT_TRUE(got.starts_with("ERR:Error: big.txt could not be read whole over SSH")) << c.tool << "\n"
                                                                                        << got.substr(0, 300);
  }
  EXPECT_EQ(read_file(on_server("big.txt")), big);
  // read_file still shows the whole lines that arrived, with the cut marked.
  EXPECT_TRUE(text_of(remote("read_file", {{"path", "big.txt"}, {"end_line", 1}}))
                  .starts_with("--- File: big.txt (Showing lines 1 to 1 of at least "));
  // The marker follows the numbered lines; it is no line of the file, nor is the line it cut.
  const std::string whole = text_of(remote("read_file", {{"path", "big.txt"}}));
  EXPECT_TRUE(
      whole.ends_with(" | line 8043 of a long file\n[ERROR: Output truncated at 200KB. The file or command output "
                      "exceeds the maximum size. Use start_line/end_line parameters for targeted reads, or use "
                      "search_files for targeted searches.]\n"))
      << whole.substr(whole.size() - std::min<std::size_t>(whole.size(), 400));
  EXPECT_EQ(whole.find("| [ERROR"), std::string::npos);

  // Bytes that are not UTF-8 are not rewritten as text either.
  // Appending reads nothing, so a file too big to read whole still gets its tail.
  EXPECT_EQ(text_of(remote("append_to_file", {{"path", "big.txt"}, {"content", "tail"}})),
            "Successfully appended to big.txt");
  EXPECT_EQ(read_file(on_server("big.txt")), big + "\ntail");

  // A write over it is made, and says that no diff can be shown rather than showing one from an empty file.
  EXPECT_EQ(text_of(remote("write_file", {{"path", "big.txt"}, {"content", "short\n"}})),
            "Wrote big.txt; its old content could not be read whole over SSH (a read stops at 200 KB or after 120 "
            "seconds), so no diff is shown.");
  EXPECT_EQ(read_file(on_server("big.txt")), "short\n");
}

// A file past the 200 KB a remote read stops at: its read says how far it got and of how much, a range past that is
// read on the server and answers what the same range answers on this machine, and a search finds its last line.
TEST_F(FileToolArms, AFilePastTheReadLimitIsReadInRangesAndSearchedWhole) {
  std::string big;
  for (int n = 1; n <= 3200; ++n) {
    std::string line = fmt::format("line {:04} of the log{}", n, n == 3200 ? " needle-token" : "");
    line.resize(77, '.');
    big += line + "\n";
  }
  ASSERT_EQ(big.size(), 249'600u);
  for (const fs::path& folder : {server.workspace(), local.path()}) {
    write_file(folder / "big.log", big);
    write_file(folder / "small.txt", "a needle-token here\n");
  }
  const std::string whole = text_of(remote("read_file", {{"path", "big.log"}}));
  EXPECT_TRUE(whole.starts_with("--- File: big.log (Showing lines 1 to 2564 of at least 2,565 lines: the read stopped "
                                "at 200 KB of 249,600 bytes) ---\n1 | "))
      << whole.substr(0, 200);
  const json ranges[] = {
      {{"path", "big.log"}, {"start_line", 2600}, {"end_line", 2700}},
      {{"path", "big.log"}, {"start_line", 3190}},
      {{"path", "big.log"}, {"start_line", 2500}, {"end_line", 9999}},
      {{"path", "big.log"}, {"start_line", 5000}, {"end_line", 5001}},
  };
  // This machine remembers the codes of its first read; the range's answer is otherwise the same.
  auto uncached = [](std::string text) {
    if (const auto at = text.find(" [CACHED]"); at != std::string::npos)
      text.erase(at, 9);
    return text;
  };
  for (const json& args : ranges) {
    const std::string got = text_of(remote("read_file", args));
    EXPECT_EQ(got, uncached(text_of(on_this_machine("read_file", args)))) << args << "\n" << got.substr(0, 300);
  }
  // A range inside what the whole read reached is taken from it, its lines and codes those of the file.
  const std::string early = text_of(remote("read_file", {{"path", "big.log"}, {"start_line", 10}, {"end_line", 11}}));
  const std::string here =
      text_of(on_this_machine("read_file", {{"path", "big.log"}, {"start_line", 10}, {"end_line", 11}}));
  EXPECT_EQ(early.substr(early.find('\n')), here.substr(here.find('\n'))) << early.substr(0, 300);
  EXPECT_TRUE(early.starts_with("--- File: big.log (Showing lines 10 to 11 of at least 2,565 lines: ")) << early;

  for (const char* query : {"needle-token", "line 3199 ", "line 0001 "}) {
    const json args{{"query", query}, {"searchPath", "."}};
    EXPECT_EQ(text_of(remote("search_files", args)), text_of(on_this_machine("search_files", args))) << query;
  }
  EXPECT_NE(text_of(remote("search_files", {{"query", "needle-token"}, {"searchPath", "."}})).find("big.log:3200: "),
            std::string::npos);
}

// Files past the read limit searched on the host and read there in ranges answer as this machine does, whatever
// their names and the text looked for hold: a name and a query the shell would read (an option's dash, quotes, `$`,
// backticks) reach grep and awk as they are and run nothing, a name that is not UTF-8 is shown quoted, and a long
// line (a minified bundle of 3 MB) is cut around its match with the same note.
TEST_F(FileToolArms, AFilePastTheReadLimitIsSearchedOnTheHostAsHere) {
  const std::string hostile = "-e $(touch pwned) `touch pwned` 'a\"b' \\ $HOME";
  const std::string padding = [] {
    std::string text;
    for (int n = 1; n <= 2000; ++n)
      text += fmt::format("{:0>119}\n", n);
    return text;
  }();
  const std::string odd_name = "-n $HOME `id` 'q\";x.log";
  const std::map<std::string, std::string> files = {
      {odd_name, padding + "say " + hostile + " end\n"},
      {"caf\xE9.log", padding + "   needle" + std::string(600, 'y') + " needle\n\xE9t\xE9 needle \xFF\n"},
      {"bundle.js", std::string(2'500'000, 'z') + "needle" + std::string(500'000, 'z') + "\n"},
  };
  for (const fs::path& folder : {server.workspace(), local.path()})
    for (const auto& [name, text] : files)
      write_file(folder / name, text);

  for (const std::string& query : {hostile, std::string("needle"), std::string("  needle"), std::string("end")}) {
    const json args{{"query", query}, {"searchPath", "."}};
    const std::string got = text_of(remote("search_files", args));
    EXPECT_EQ(got, text_of(on_this_machine("search_files", args))) << query;
    EXPECT_EQ(got.find("only its first"), std::string::npos) << got;
  }
  const std::string needles = text_of(remote("search_files", {{"query", "needle"}, {"searchPath", "."}}));
  EXPECT_NE(needles.find("bundle.js:1: …zz"), std::string::npos) << needles.substr(0, 600);
  EXPECT_NE(needles.find("[long line cut: 400 of its 3000006 bytes shown, around the match]"), std::string::npos);
  EXPECT_NE(needles.find("\"caf\\351.log\":2002: \xEF\xBF\xBDt"), std::string::npos) << needles.substr(0, 600);

  for (const json& args : {json{{"path", odd_name}, {"start_line", 1999}},
                           json{{"path", "\"caf\\351.log\""}, {"start_line", 2001}, {"end_line", 2002}}}) {
    EXPECT_EQ(text_of(remote("read_file", args)), text_of(on_this_machine("read_file", args))) << args;
  }
  for (const fs::path& folder : {server.workspace(), server.home()})
    EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
}

// A UTF-16 file with a byte-order mark is read and searched decoded over SSH as on this machine, in either byte
// order: its bytes, which hold neither the text looked for nor valid UTF-8, reach the same decoding.
TEST_F(FileToolArms, Utf16TextIsReadAndSearchedDecodedAsHere) {
  const std::u16string text = u"first line\r\nthe needle caf\u00e9 \U0001F600\nlast\n";
  for (const fs::path& folder : {server.workspace(), local.path()}) {
    write_file(folder / "le.txt", utf16_file(text, false));
    write_file(folder / "be.txt", utf16_file(text, true));
  }
  const std::string note = "[Not UTF-8: this file is UTF-16 (";
  struct Case {
    const char* tool;
    json args;
    // A part of the answer, which shows that it was decoded.
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", "le.txt"}}, note + "little-endian) text with a byte-order mark, shown decoded."},
      {"read_file", {{"path", "be.txt"}}, note + "big-endian) text with a byte-order mark, shown decoded."},
      {"read_file", {{"path", "be.txt"}, {"start_line", 2}, {"end_line", 2}}, " | the needle caf\u00e9 \U0001F600\n"},
      {"search_files", {{"query", "needle"}, {"searchPath", "le.txt"}}, "le.txt:2: the needle caf\u00e9 \U0001F600"},
      {"search_files", {{"query", "caf\u00e9"}, {"searchPath", "."}}, "be.txt:2: the needle caf\u00e9 \U0001F600"},
  };
  for (const Case& c : cases) {
    const std::string here = text_of(on_this_machine(c.tool, c.args));
    EXPECT_NE(here.find(c.decoded), std::string::npos) << c.tool << " " << c.args << "\n" << here;
    EXPECT_EQ(text_of(remote(c.tool, c.args)), here) << c.tool << " " << c.args;
  }
}

// A line longer than a remote read brings (200 KB) cannot be shown whole, and asking again from it would stop inside
// it again: the answer says that no whole line arrived, names the next line to ask for, and those lines read as usual.
TEST_F(FileToolArms, ALineLongerThanTheReadLimitIsNamedNotShown) {
  const std::string long_line(260'000, 'z');
  write_file(on_server("bundle.js"), long_line + "\nafter\n");
  write_file(on_server("ends.js"), "before\n" + long_line + "\n");
  struct Case {
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"path", "bundle.js"}},
       "--- File: bundle.js (Showing no lines of 2 total lines: the read stopped inside line 1, so no whole line "
       "arrived; ask for the lines from 2 on, or use execute_command with cut -c to see part of line 1) ---\n"},
      {{{"path", "bundle.js"}, {"start_line", 1}, {"end_line", 1}},
       "--- File: bundle.js (Showing no lines of 2 total lines: the read stopped inside line 1, so no whole line "
       "arrived; ask for the lines from 2 on, or use execute_command with cut -c to see part of line 1) ---\n"},
      {{{"path", "bundle.js"}, {"start_line", 2}},
       "--- File: bundle.js (Showing lines 2 to 2 of 2 total lines) ---\n" + numbered(2, "after")},
      {{{"path", "ends.js"}, {"start_line", 2}},
       "--- File: ends.js (Showing no lines of 2 total lines: the read stopped inside line 2, so no whole line "
       "arrived; use execute_command with cut -c to see part of it) ---\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(remote("read_file", c.args)), c.expected) << c.args;
}

// A host whose grep fails when asked for line numbers (the walk's own grep still works).
struct BrokenGrepFolder {
  TempFolder bin{"morvane-broken-grep"};
  BrokenGrepFolder() {
    write_file(bin.path() / "grep", "#!/bin/sh\nfor a; do [ \"$a\" = -n ] && { echo 'grep: broken' >&2; exit 2; }; "
                                    "done\nexec /bin/grep \"$@\"\n");
    fs::permissions(bin.path() / "grep", fs::perms::owner_all);
  }
};

class BrokenGrepHost : private BrokenGrepFolder, public FileToolArms {
protected:
  BrokenGrepHost() : FileToolArms(SshServer::Options{.path_first = bin.path().string()}) {}
};

// When the host cannot search a file past the read limit, the answer names the file it searched in part.
TEST_F(BrokenGrepHost, AFileSearchedInPartIsNamed) {
  write_file(on_server("big.log"), "needle first\n" + std::string(250'000, 'x') + "\nneedle at the end\n");
  EXPECT_EQ(text_of(remote("search_files", {{"query", "needle"}, {"searchPath", "."}})),
            "big.log:1: needle first\n[big.log: only its first 200 KB were searched]");
}

// The searches walk the tree with its exclusion files and read each file as text; paths are shown below the
// workspace's folder whatever form `searchPath` takes.
TEST_P(FileToolsBothWays, SearchesAndFinds) {
  write_file(at("docs/notes.md"), "-v marks\nplain\n");
  write_file(at("README.md"), "top\n");
  write_file(at("node_modules/pkg/x.md"), "-v hidden\n");
  fs::create_directories(at(".git"));
  write_file(at(".gitignore"), "ignored/\n*.log\n");
  write_file(at("ignored/x.txt"), "secret needle\n");
  write_file(at("app.log"), "log needle\n");
  write_file(at("latin1.txt"), "caf\xE9 needle\n");
  std::string many;
  for (int n = 0; n < 250; ++n)
    many += "  needle  \n";
  write_file(at("many.txt"), many);
  const std::string docs = at("docs").string();
  struct Case {
    const char* tool;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"search_files", {{"query", "-v"}, {"searchPath", "docs"}}, "docs/notes.md:1: -v marks"},
      {"search_files", {{"query", "-v"}, {"searchPath", docs}}, "docs/notes.md:1: -v marks"},
      {"search_files", {{"query", "-v hidden"}, {"searchPath", "."}}, "node_modules/pkg/x.md:1: -v hidden"},
      // A text, not a pattern.
      {"search_files", {{"query", "pl.in"}, {"searchPath", "."}}, "No matches found for \"pl.in\" in ."},
      // Excluded by the repository's .gitignore; not UTF-8, its bytes searched all the same.
      {"search_files", {{"query", "secret"}, {"searchPath", "."}}, "No matches found for \"secret\" in ."},
      {"search_files", {{"query", "log needle"}, {"searchPath", "."}}, "No matches found for \"log needle\" in ."},
      {"search_files", {{"query", "caf"}, {"searchPath", "."}}, "latin1.txt:1: caf\uFFFD needle"},
      {"search_files", {{"query", "x"}, {"searchPath", "no/such"}}, "No matches found for \"x\" in no/such"},
      {"search_files",
       {{"query", "x"}},
       "ERR:Invalid arguments for tool 'search_files': Missing required field: 'searchPath'."},
      {"find_files", {{"patterns", {"*.md"}}, {"searchPath", "docs"}}, "docs/notes.md"},
      {"find_files", {{"patterns", {"*.md"}}, {"searchPath", docs}}, "docs/notes.md"},
      {"find_files", {{"patterns", {"notes.md"}}, {"searchPath", "./docs"}}, ""},
      {"find_files", {{"patterns", {"*notes.md", "*.md"}}, {"searchPath", "./docs"}}, "docs/notes.md"},
      {"find_files", {{"patterns", {"[unclosed", "*notes*"}}, {"searchPath", "docs"}}, "docs/notes.md"},
      {"find_files", {{"patterns", json::array()}, {"searchPath", "."}}, ""},
      {"find_files", {{"patterns", {"*.log", "ignored/*"}}, {"searchPath", "."}}, ""},
      {"find_files", {{"patterns", {"latin1*"}}, {"searchPath", "."}}, "latin1.txt"},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(run(c.tool, c.args));
    if (c.expected.starts_with("ERR:"))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.args << "\n" << got;
    else
      EXPECT_EQ(got, c.expected) << c.tool << " " << c.args;
  }
  // At most 100 rows, each line trimmed, and a last line saying that there are more.
  const std::string hundred = text_of(run("search_files", {{"query", "needle"}, {"searchPath", "many.txt"}}));
  EXPECT_EQ(std::count(hundred.begin(), hundred.end(), '\n'), 100);
  EXPECT_TRUE(hundred.starts_with("many.txt:1: needle\nmany.txt:2: needle\n")) << hundred.substr(0, 100);
  EXPECT_TRUE(hundred.ends_with("\nmany.txt:100: needle\n[Showing the first 100 matching lines; there are more. "
                                "Search a narrower folder or a longer text to see the rest.]"))
      << hundred.substr(hundred.size() - 200);
}

// One folder searched from this machine and over SSH: the same files in the same order, whatever rules exclude
// them (nested and negated .gitignore patterns, .ignore files, a worktree's exclude file, the global excludes
// file), links not followed.
TEST_F(FileToolArms, SearchesGiveTheSameAnswersHereAndOverSsh) {
  const fs::path config = server.config_home();
  ScopedEnv config_home{"XDG_CONFIG_HOME", config.c_str()};
  write_file(config / "git/ignore", "*.global\n");
  const fs::path root = server.workspace();
  fs::create_directories(root / ".git/info");
  write_file(root / ".git/info/exclude", "excluded/\n");
  write_file(root / ".gitignore", "*.tmp\nbuild/\n!keep.tmp\n");
  write_file(root / "sub/.gitignore", "local.txt\n");
  write_file(root / "sub/.ignore", "!build/\n");
  write_file(root / "tree/.git", "gitdir: ../gitdirs/tree\n");
  write_file(root / "gitdirs/tree/info/exclude", "by-worktree.txt\n");
  for (int n = 0; n < 30; ++n)
    for (const char* name : {"a.txt", "b.tmp", "keep.tmp", "c.global", ".hidden.txt"})
      write_file(root / ("d" + std::to_string(n % 6)) / std::to_string(n) / name, "needle " + std::to_string(n) + "\n");
  for (const char* name : {"excluded/e.txt", "build/o.txt", "sub/build/o.txt", "sub/local.txt", "sub/kept.txt",
                           "tree/by-worktree.txt", "tree/kept.txt"})
    write_file(root / name, std::string("needle in ") + name + "\n");
  fs::create_directory_symlink(root / "sub", root / "link_to_sub");

  const std::string here = root.string();
  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"search_files", {{"query", "needle"}, {"searchPath", "."}}},
      {"search_files", {{"query", "needle 2"}, {"searchPath", "d2"}}},
      {"search_files", {{"query", "needle"}, {"searchPath", "sub"}}},
      {"find_files", {{"patterns", {"*"}}, {"searchPath", "."}}},
      {"find_files", {{"patterns", {"*.tmp", "*kept*"}}, {"searchPath", "."}}},
      {"find_files", {{"patterns", {"*"}}, {"searchPath", "tree"}}},
  };
  for (const Case& c : cases) {
    const std::string local_answer = text_of(call(here, c.tool, c.args));
    EXPECT_EQ(text_of(remote(c.tool, c.args)), local_answer) << c.tool << " " << c.args;
  }
  std::set<std::string> everything;
  std::istringstream lines(text_of(call(here, "find_files", {{"patterns", {"*"}}, {"searchPath", "."}})));
  for (std::string line; std::getline(lines, line);)
    everything.insert(line);
  for (const char* kept : {"d0/0/a.txt", "d0/0/keep.tmp", "d0/0/.hidden.txt", "sub/build/o.txt", "sub/kept.txt",
                           "tree/kept.txt", ".gitignore", "sub/.ignore"})
    EXPECT_TRUE(everything.contains(kept)) << kept;
  for (const char* left_out : {"d0/0/b.tmp", "d0/0/c.global", "excluded/e.txt", "build/o.txt", "sub/local.txt",
                               "tree/by-worktree.txt", "link_to_sub/kept.txt"})
    EXPECT_FALSE(everything.contains(left_out)) << left_out;
}

// Files that neither this machine's search nor the SSH sessions can read, root included: the server and the searching
// thread are held to the files' modes.
class UnreadableFiles : public FileToolArms {
protected:
  UnreadableFiles() : FileToolArms(SshServer::Options{.held_to_file_modes = true}) {}
};

// A search names the files it could not read under its answer, here and over SSH alike: whether or not anything
// matched, and also where the SSH side's grep looks for the text first; past ten names the rest are counted.
TEST_F(UnreadableFiles, SearchesNameTheFilesTheyCouldNotRead) {
  const fs::path root = server.workspace();
  write_file(root / "open/a.txt", "needle a\n");
  write_file(root / "locked/secret.txt", "needle secret\n");
  write_file(root / "locked/b.txt", "needle b\n");
  fs::permissions(root / "locked/secret.txt", fs::perms::none);
  for (int n = 0; n < 12; ++n) {
    const fs::path file = root / "many" / (std::to_string(n) + ".txt");
    write_file(file, "needle\n");
    fs::permissions(file, fs::perms::none);
  }
  // Named in the walk's order, which is the folder's own.
  std::vector<std::string> many;
  for (const auto& entry : fs::directory_iterator(root / "many"))
    many.push_back("many/" + entry.path().filename().string());
  std::string many_note = "\n[12 files could not be read, so they were not searched: ";
  for (std::size_t n = 0; n < 10; ++n)
    many_note += (n > 0 ? ", " : "") + many[n];
  many_note += " and 2 more]";
  const std::string secret_note = "\n[1 file could not be read, so it was not searched: locked/secret.txt]";

  struct Case {
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"query", "needle"}, {"searchPath", "open"}}, "open/a.txt:1: needle a"},
      {{{"query", "needle"}, {"searchPath", "locked"}}, "locked/b.txt:1: needle b" + secret_note},
      {{{"query", "needle"}, {"searchPath", "locked/secret.txt"}},
       "No matches found for \"needle\" in locked/secret.txt" + secret_note},
      {{{"query", "needle"}, {"searchPath", "many"}}, "No matches found for \"needle\" in many" + many_note},
      {{{"query", "absent"}, {"searchPath", "many"}}, "No matches found for \"absent\" in many" + many_note},
  };
  const HeldToFileModes held;
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(call(root.string(), "search_files", c.args)), c.expected) << "here: " << c.args;
    EXPECT_EQ(text_of(remote("search_files", c.args)), c.expected) << "over SSH: " << c.args;
  }
  const json everywhere = {{"query", "needle"}, {"searchPath", "."}};
  const std::string here = text_of(call(root.string(), "search_files", everywhere));
  EXPECT_NE(here.find("\n[13 files could not be read, so they were not searched: "), std::string::npos) << here;
  EXPECT_EQ(text_of(remote("search_files", everywhere)), here);
}

// save_as downloads through the shared client, reports progress under the call's id, then asks where to save.
TEST_F(FileToolArms, SaveAsDownloadsHttpOnlyAndReportsUnderTheCallId) {
  morvane::testing::TestServer web;
  web.route("/file.bin", [](const morvane::testing::ScriptedRequest&, morvane::testing::Responder& answer) {
    answer.respond(404, {{"Content-Type", "application/octet-stream"}}, "body of an error page");
  });
  web.route("/stream", [](const morvane::testing::ScriptedRequest&, morvane::testing::Responder& answer) {
    answer.start(200, {});
    answer.chunk("part one ");
    answer.sleep_for(std::chrono::milliseconds(250));
    answer.chunk("part two");
    answer.finish();
  });
  const fs::path chosen = local.path() / "saved.bin";
  harness.shell->script_save_dialog(chosen);
  auto saved = on_this_machine("save_as", {{"url", web.url("/file.bin")}, {"call_id", "call-9"}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_file(chosen), "body of an error page");

  harness.shell->script_save_dialog(local.path() / "streamed.bin");
  ASSERT_TRUE(on_this_machine("save_as", {{"url", web.url("/stream")}}));
  EXPECT_EQ(read_file(local.path() / "streamed.bin"), "part one part two");

  std::vector<std::string> call_9, unknown;
  for (auto& delivery : harness.shell->take_deliveries()) {
    if (delivery.window != "main" || delivery.event != "cmd-output")
      continue;
    const json payload = json::parse(delivery.payload);
    (payload["call_id"] == "call-9" ? call_9 : unknown).push_back(payload["text"]);
  }
  ASSERT_EQ(call_9.size(), 2u);
  EXPECT_EQ(call_9[0], "\xE2\xAC\x87 Downloading from " + web.url("/file.bin") + " (0.0 MB)\n");
  EXPECT_EQ(call_9[1], "\xE2\x9C\x85 Download complete: 0.0 MB\n");
  ASSERT_GE(unknown.size(), 3u);
  EXPECT_EQ(unknown.front(), "\xE2\xAC\x87 Downloading from " + web.url("/stream") + " (unknown size)\n");
  EXPECT_TRUE(unknown[1].starts_with("\xE2\xAC\x87 0.0 MB \xE2\x80\x94 ")) << unknown[1];

  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(text_of(on_this_machine("save_as", {{"url", url}})),
              "ERR:Failed to download from URL '" + url + "': only http and https URLs can be downloaded");
  }
}

} // namespace
