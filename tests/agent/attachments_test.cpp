// The attachments of a user message: each kind of attachment and the part it becomes, local media looked up in and
// uploaded to a loopback stand-in of the Gemini Files service (the exact upload, the processing polls, the failure
// report), and whole runs whose enhanced input reaches the provider and the stored user message.
#include <atomic>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../files/files_standin.hpp"
#include "../http/test_server.hpp"
#include "agent/attachments.hpp"
#include "agent/loop.hpp"
#include "files/file_api.hpp"
#include "files/line_code.hpp"
#include "http/client.hpp"
#include "llm/event_recorder.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "storage/database.hpp"
#include "storage/message_load.hpp"
#include "storage/sqlite.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::commands::agent::attachments {
namespace {

using files_test::Answer;
using files_test::FilesStandin;
using filesystem::persistent_hex_code;
using nlohmann::json;

// Stored as the Gemini credential by both fixtures; the upload test expects it back in the
// x-goog-api-key header of each request.
constexpr const char* kKey = "gm-attach-key";

// Builds one numbered line of a text part: row(2, "world") is "2 | ", the line's code, " | world"
// and a line feed. The code comes from `persistent_hex_code` itself, so the tests that compare
// with this pin the layout of a line and not the value of its code.
std::string row(int number, const std::string& line) {
  return std::to_string(number) + " | " + persistent_hex_code(line) + " | " + line + "\n";
}

// A message's data as the storage code reads it back (its promoted columns merged in).
json loaded(const std::string& chat, const std::string& id) {
  auto connection = morvane::database::get_connection();
  EXPECT_TRUE(connection) << connection.error().message;
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so the failure
  // is recorded by EXPECT above and this check keeps the dereference below from running without a
  // connection.
  if (!connection)
    return nullptr;
  auto data = commands::database::direct::get_message_data(**connection, chat, id);
  EXPECT_TRUE(data) << data.error().message;
  return data.value_or(nullptr);
}

// The digest of a file's bytes, which is both the display name the Files service is searched by
// and the key of the map of uploaded files. Two files with the same contents therefore count as
// one upload, whatever their names.
std::string sha256_of(const std::filesystem::path& path) {
  return file_api::sha256_file(path).value();
}

class Attachments : public ::testing::Test {
protected:
  void SetUp() override {
    // The map is reached through a global function and outlasts a single test. A URI left by an
    // earlier test would answer for the same contents and hide the lookups and uploads counted
    // here.
    file_api::UPLOADED_FILES_CACHE().replace_all({});
    ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, "gemini", kKey));
    workspace = temp.root.path() / "ws";
    std::filesystem::create_directories(workspace);
    context.app = temp.app;
    context.window = recorder.emitter();
    context.client = &client;
    context.workspace_path = workspace.string();
    context.message_id = "ai-1";
    context.upload_local_videos = true;
    // Replaces the real pause between processing polls: it notes the duration and returns at once.
    // The cases that use up thirty polls of 2000 ms would otherwise take a minute each.
    context.wait = [this](std::chrono::milliseconds duration, const CancellationToken&) {
      std::lock_guard lock(mutex);
      waits.push_back(duration);
    };
  }
  // Fails the test when the call as a whole fails, and returns an empty list then. An empty list
  // without a recorded failure thus means that the attachments were skipped, which is how the
  // tests below read it.
  std::vector<json> process(std::vector<json> attachments) {
    auto parts = process_attachments(std::move(attachments), context);
    EXPECT_TRUE(parts) << parts.error().message;
    return parts.value_or(std::vector<json>{});
  }
  // Writes below the workspace and returns the absolute path, while the attachments mostly name
  // the same file by its relative `name`.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    test_support::write_file(workspace / name, bytes);
    return workspace / name;
  }
  // Counts the POST requests only; the lookups, which are GET requests on /v1beta/files, are left
  // out.
  std::size_t uploads() const { return standin.count("POST", "/upload/v1beta/files"); }

  test_support::TempApp temp;
  std::filesystem::path workspace;
  llm_test::EventRecorder recorder;
  http::Client client;
  FilesStandin standin;
  test_support::ScopedEnv gemini{"MORVANE_BASE_URL_GEMINI", standin.url().c_str()};
  AttachmentContext context;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(Attachments, EachKindBecomesItsPart) {
  // The line feed at the end closes the second line and opens no third one: the part expected for
  // this file has two rows.
  file("notes.txt", "first line\nsecond line\n");
  // Expected as four rows: the carriage returns are dropped, the empty third line keeps its
  // number, and "last" counts although no line end follows it.
  file("crlf.txt", "one\r\ntwo\r\n\r\nlast");
  file("empty.txt", "");
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so the file is not valid
  // text. The whole attachment is skipped, its readable first line included.
  file("bad.txt", std::string("ok\n\xC3\x28\n", 6));
  file("data.bin", "plain words\n");
  file("config.json", "{}");
  // Returns its argument unchanged: the strings in the table are already base64 and nothing is
  // encoded here.
  const auto b64 = [](const char* s) { return s; };

  // One attachment and the single part it must become; no part means that it is skipped without an
  // error.
  struct Case {
    const char* what;
    json attachment;
    std::optional<json> part;
  };
  // The inline cases share a fallback: data with a text media type that does not decode strictly
  // as base64, or decodes to something other than UTF-8, is passed on as a document part with its
  // data string untouched. A local text file with bad bytes has no such fallback and is skipped.
  const std::vector<Case> cases = {
      {"a named text file",
       {{"path", "notes.txt"}, {"name", "My notes"}, {"mime_type", "text/plain"}},
       json{{"type", "text"},
            {"text", "--- START OF FILE: My notes ---\n" + row(1, "first line") + row(2, "second line") +
                         "--- END OF FILE ---"}}},
      {"CRLF line ends, named by its path",
       {{"path", "crlf.txt"}, {"mime_type", "text/markdown"}},
       json{{"type", "text"},
            {"text", "--- START OF FILE: crlf.txt ---\n" + row(1, "one") + row(2, "two") + row(3, "") + row(4, "last") +
                         "--- END OF FILE ---"}}},
      {"an empty file",
       {{"path", "empty.txt"}, {"mime_type", "text/plain"}},
       json{{"type", "text"}, {"text", "--- START OF FILE: empty.txt ---\n--- END OF FILE ---"}}},
      {"an absolute path and application/json",
       {{"path", (workspace / "config.json").string()}, {"mime_type", "application/json"}, {"name", ""}},
       json{{"type", "text"},
            {"text", "--- START OF FILE: " + (workspace / "config.json").string() + " ---\n" + row(1, "{}") +
                         "--- END OF FILE ---"}}},
      {"octet-stream read as text by its type",
       {{"path", "data.bin"}, {"type", "text"}},
       json{{"type", "text"},
            {"text", "--- START OF FILE: data.bin ---\n" + row(1, "plain words") + "--- END OF FILE ---"}}},
      {"invalid UTF-8", {{"path", "bad.txt"}, {"mime_type", "text/plain"}}, std::nullopt},
      {"a missing text file", {{"path", "nowhere.txt"}, {"mime_type", "text/plain"}}, std::nullopt},
      {"inline text",
       {{"data", b64("aGVsbG8Kd29ybGQ=")}, {"mime_type", "text/plain"}},
       json{{"type", "text"},
            {"text",
             "--- START OF FILE: uploaded_file ---\n" + row(1, "hello") + row(2, "world") + "--- END OF FILE ---"}}},
      {"inline XML with a name",
       {{"data", "PGEvPg=="}, {"mime_type", "application/xml"}, {"name", "a.xml"}},
       json{{"type", "text"}, {"text", "--- START OF FILE: a.xml ---\n" + row(1, "<a/>") + "--- END OF FILE ---"}}},
      {"inline text with invalid base64",
       {{"data", "aGVsbG8=x"}, {"mime_type", "text/plain"}},
       json{{"type", "document"}, {"data", "aGVsbG8=x"}, {"mime_type", "text/plain"}}},
      {"inline text with non-canonical padding bits",
       {{"data", "aGVsbG9="}, {"mime_type", "text/plain"}},
       json{{"type", "document"}, {"data", "aGVsbG9="}, {"mime_type", "text/plain"}}},
      {"inline text that is not UTF-8",
       {{"data", "wyg="}, {"mime_type", "text/plain"}},
       json{{"type", "document"}, {"data", "wyg="}, {"mime_type", "text/plain"}}},
      {"inline video",
       {{"data", "AAEC"}, {"mime_type", "video/mp4"}},
       json{{"type", "document"}, {"data", "AAEC"}, {"mime_type", "video/mp4"}}},
      {"inline audio, type ignored",
       {{"data", "AAEC"}, {"mime_type", "audio/ogg"}, {"type", "text"}},
       json{{"type", "audio"}, {"data", "AAEC"}, {"mime_type", "audio/ogg"}}},
      {"inline data without a string", {{"data", 5}, {"mime_type", "image/png"}}, std::nullopt},
      {"a remote video",
       {{"is_remote", true}, {"path", "https://video.example/v"}, {"mime_type", "video/webm"}},
       json{{"type", "video"}, {"uri", "https://video.example/v"}}},
      {"a remote file of a short media type",
       {{"is_remote", true}, {"path", "https://x/y"}, {"mime_type", "a/b"}},
       json{{"type", "document"}, {"uri", "https://x/y"}}},
      {"a remote attachment without a path", {{"is_remote", true}, {"mime_type", "video/webm"}}, std::nullopt},
      {"is_remote that is not true",
       {{"is_remote", "true"}, {"data", "AAEC"}, {"mime_type", "image/png"}},
       json{{"type", "image"}, {"data", "AAEC"}, {"mime_type", "image/png"}}},
      {"not an object", json("notes.txt"), std::nullopt},
  };
  // Each attachment is first processed alone, so that a wrong part is reported under its own
  // description.
  for (const auto& c : cases) {
    const auto parts = process({c.attachment});
    if (c.part) {
      // ASSERT rather than EXPECT, because the next line reads the first element.
      ASSERT_EQ(parts.size(), 1u) << c.what;
      EXPECT_EQ(parts[0], *c.part) << c.what;
    } else {
      EXPECT_TRUE(parts.empty()) << c.what << ": " << json(parts).dump();
    }
  }
  // Skipped attachments say nothing, and no local text file or inline data went to the Files service.
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_TRUE(standin.requests().empty());

  // All of them at once: the parts keep the attachments' order.
  std::vector<json> all;
  std::vector<json> expected;
  // Builds the input and the expected parts from the same table in the same order. A skipped
  // attachment adds nothing to `expected`, so it must leave neither a gap nor a null between its
  // neighbours.
  for (const auto& c : cases) {
    all.push_back(c.attachment);
    if (c.part)
      expected.push_back(*c.part);
  }
  EXPECT_EQ(process(all), expected);
}

// A relative path belongs to the workspace: links and ".." that lead out of it are refused, as are files that are
// not regular (a device never ends, a FIFO would block the run, /proc holds the process's secrets). Refused
// attachments are skipped and nothing is sent for them. An absolute path is the user's own choice.
TEST_F(Attachments, HostilePathsAreRefusedWithNothingSent) {
  // The file lies beside the workspace in the same temporary root, so "../outside/id_ed25519"
  // really reaches it and a refusal cannot be mistaken for a missing file.
  const auto secret = temp.root.path() / "outside" / "id_ed25519";
  test_support::write_file(secret, "PRIVATE KEY\n");
  file("inside.txt", "shared\n");
  // The link's own name lies inside the workspace and has no ".." in it; only resolving the link
  // shows that it leads out. The folder link `out` below tests the same for a link in the middle
  // of a path.
  std::filesystem::create_symlink(secret, workspace / "notes.txt");
  std::filesystem::create_symlink(workspace / "inside.txt", workspace / "alias.txt");
  std::filesystem::create_directory_symlink(temp.root.path() / "outside", workspace / "out");
  // Without this check a FIFO that could not be created would be skipped as a missing file, and
  // the case below would pass without testing anything.
  ASSERT_EQ(::mkfifo((workspace / "pipe.txt").c_str(), 0600), 0);

  struct Case {
    const char* what;
    json attachment;
  };
  // The first three cases are relative paths that leave the workspace. The device and /proc cases
  // are absolute, which lifts the workspace boundary but not the demand for a regular file;
  // /dev/zero comes once per route (text, media, video), since each has to refuse it.
  const std::vector<Case> refused = {
      {"a link out of the workspace", {{"path", "notes.txt"}, {"mime_type", "text/plain"}}},
      {"a folder link out of the workspace", {{"path", "out/id_ed25519"}, {"mime_type", "image/png"}}},
      {"dot-dot out of the workspace", {{"path", "../outside/id_ed25519"}, {"mime_type", "text/plain"}}},
      {"a FIFO", {{"path", "pipe.txt"}, {"mime_type", "text/plain"}}},
      {"a device as text", {{"path", "/dev/zero"}, {"mime_type", "text/plain"}}},
      {"a device as media", {{"path", "/dev/zero"}, {"mime_type", "image/png"}}},
      {"a device as a video", {{"path", "/dev/zero"}, {"mime_type", "video/mp4"}}},
      {"the process's environment", {{"path", "/proc/self/environ"}, {"mime_type", "text/plain"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process({c.attachment}), std::vector<json>{});
  }
  // Covers the lookups as well as the uploads: a refusal comes before a digest of the file is sent
  // to the service.
  EXPECT_TRUE(standin.requests().empty());

  // A link that stays inside is read; an absolute path is read as the user gave it.
  const auto text_of = [](const std::vector<json>& parts) {
    // The replacement text holds neither of the strings searched for below, so a wrong number of
    // parts fails the search instead of reading past the list.
    return parts.size() == 1 ? parts[0].value("text", "") : std::string("<no single part>");
  };
  EXPECT_NE(text_of(process({{{"path", "alias.txt"}, {"mime_type", "text/plain"}}})).find("shared"), std::string::npos);
  // The same link was refused above under its relative name; written as an absolute path it is
  // followed out of the workspace.
  EXPECT_NE(text_of(process({{{"path", (workspace / "notes.txt").string()}, {"mime_type", "text/plain"}}}))
                .find("PRIVATE KEY"),
            std::string::npos);
}

TEST_F(Attachments, LocalMediaIsReferencedWhenTheServiceHoldsItElseSentInline) {
  // The length is given because the bytes hold a NUL: built from the literal alone, the string
  // would end after eight of its ten bytes.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  const auto image = file("pic.png", png);
  // The service's listing holds one file, whose display name is the digest of the picture. The
  // match is made by that digest, not by "pic.png", and the listed URI then stands in the part
  // instead of the data.
  standin.list = {200, json{{"files", {{{"displayName", sha256_of(image)}, {"uri", "https://files/pic"}}}}}.dump()};

  EXPECT_EQ(process({{{"path", "pic.png"}, {"mime_type", "image/png"}}}),
            (std::vector<json>{{{"type", "image"}, {"uri", "https://files/pic"}}}));
  // Found once, then from the map: a second attachment of the same contents asks nothing.
  file("copy.png", png);
  EXPECT_EQ(process({{{"path", "copy.png"}, {"mime_type", "image/png"}}}),
            (std::vector<json>{{{"type", "image"}, {"uri", "https://files/pic"}}}));
  EXPECT_EQ(standin.count("GET", "/v1beta/files"), 1u);

  // Not held (or the listing refused): the bytes inline, in padded base64.
  file("doc.pdf", "%PDF-1");
  // The listing still holds only the picture, so this digest finds nothing. Unlike a part with a
  // URI, the inline one carries the media type beside the data.
  EXPECT_EQ(process({{{"path", "doc.pdf"}, {"mime_type", "application/pdf"}}}),
            (std::vector<json>{{{"type", "document"}, {"data", "JVBERi0x"}, {"mime_type", "application/pdf"}}}));
  // A failed listing does not fail the attachment; it is treated like a file the service does not
  // hold.
  standin.list = {500, "down"};
  file("snd.wav", "RIFF!");
  EXPECT_EQ(process({{{"path", "snd.wav"}, {"mime_type", "audio/wav"}}}),
            (std::vector<json>{{{"type", "audio"}, {"data", "UklGRiE="}, {"mime_type", "audio/wav"}}}));
  // No Gemini key at all: the same inline part, and nothing sent.
  ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, "gemini", ""));
  // Counted before the attachment is processed, so that the comparison below shows that without a
  // key not even the lookup is sent.
  const auto before = standin.requests().size();
  file("x.gif", "GIF89");
  EXPECT_EQ(process({{{"path", "x.gif"}, {"mime_type", "image/gif"}}}),
            (std::vector<json>{{{"type", "image"}, {"data", "R0lGODk="}, {"mime_type", "image/gif"}}}));
  EXPECT_EQ(standin.requests().size(), before);
  // A file that cannot be read has no bytes to send inline either, so no part is left.
  EXPECT_TRUE(process({{{"path", "gone.png"}, {"mime_type", "image/png"}}}).empty());
}

TEST_F(Attachments, ALocalVideoIsUploadedOnceAndCached) {
  // The literal is split because a hex escape takes in every hex digit that follows: joined, the
  // "f" of "ftyp" would become part of \x18. The length, 4 + 8 = 12, is needed because the first
  // byte is NUL.
  const std::string bytes("\x00\x00\x00\x18"
                          "ftypmp42",
                          12);
  const auto video = file("clip.mp4", bytes);
  const std::string digest = sha256_of(video);
  standin.upload = {200, R"({"file": {"name": "files/c1", "uri": "https://files/c1", "state": "ACTIVE"}})"};

  EXPECT_EQ(process({{{"path", "clip.mp4"}, {"mime_type", "video/mp4"}}}),
            (std::vector<json>{{{"type", "video"}, {"uri", "https://files/c1"}}}));
  const auto requests = standin.requests();
  // Must stop the test when it fails, since the upload is read from index 2 below.
  ASSERT_EQ(requests.size(), 3u) << "a lookup before deciding, a lookup in the upload, the upload";
  const auto& upload = requests[2];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/upload/v1beta/files");
  EXPECT_EQ(upload.header("Content-Type"), "multipart/related; boundary=foo_bar_baz");
  EXPECT_EQ(upload.header("X-Goog-Upload-Protocol"), "multipart");
  // The exact multipart body: a JSON part that names the file by its digest, then the bytes under
  // their own media type. Each boundary is led by "--" and the last one is also followed by it.
  // The digest as display name is what lets a later lookup find this upload.
  EXPECT_EQ(upload.body, "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                         "{\"file\": {\"displayName\": \"" +
                             digest +
                             "\"}}\r\n"
                             "--foo_bar_baz\r\nContent-Type: video/mp4\r\n\r\n" +
                             bytes + "\r\n--foo_bar_baz--");
  // The key travels in the header alone. Looking for "key" in the target catches both a query
  // parameter of that name and the key's value, which ends in the same three letters.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-goog-api-key"), kKey);
    EXPECT_EQ(r.target.find("key"), std::string::npos) << r.target;
  }
  EXPECT_TRUE(waits.empty()) << "an active file is not polled";
  EXPECT_EQ(file_api::UPLOADED_FILES_CACHE().find(digest), std::optional<std::string>("https://files/c1"));

  // The same contents again: the cached URI, nothing sent.
  file("again.mp4", bytes);
  EXPECT_EQ(process({{{"path", "again.mp4"}, {"mime_type", "video/mp4"}}}),
            (std::vector<json>{{{"type", "video"}, {"uri", "https://files/c1"}}}));
  EXPECT_EQ(standin.requests().size(), 3u);
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(Attachments, TheProcessingWaitPollsUntilTheFileIsReady) {
  // `polls` are the answers to successive status requests. A single answer has to serve thirty
  // polls in two of the cases, so the last one is repeated.
  struct Case {
    const char* what;
    std::vector<Answer> polls;
    std::size_t expected_polls;
    std::optional<std::string> uri; // none: the failure report
  };
  // Two endings give a URI: an active state, whose own URI replaces the one from the upload, and
  // thirty polls without a result, after which the upload's URI is used as it is. A failed state,
  // a refused poll and an unreadable answer each end the wait at once with the failure report.
  const std::vector<Case> cases = {
      {"processing then active, with a new URI",
       {{200, R"({"state": "PROCESSING"})"}, {200, R"({"state": "ACTIVE", "uri": "https://files/v2"})"}},
       2,
       "https://files/v2"},
      {"still processing after thirty polls", {{200, R"({"state": "PROCESSING"})"}}, 30, "https://files/v"},
      {"a poll without a state counts as processing", {{200, R"({"name": "files/v"})"}}, 30, "https://files/v"},
      {"failed", {{200, R"({"state": "PROCESSING"})"}, {200, R"({"state": "FAILED"})"}}, 2, std::nullopt},
      {"the file is gone", {{404, "{}"}}, 1, std::nullopt},
      {"a poll answer that is not JSON", {{200, "<html>"}}, 1, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_api::UPLOADED_FILES_CACHE().replace_all({});
    waits.clear();
    const std::string id = "v" + std::to_string(++n);
    standin.file_route(id, c.polls);
    // The upload answer carries no state: processing.
    standin.upload = {200, json{{"file", {{"name", "files/" + id}, {"uri", "https://files/v"}}}}.dump()};
    const std::string path = "movie" + std::to_string(n) + ".webm";
    file(path, "webm bytes " + std::to_string(n));

    const auto parts = process({{{"path", path}, {"mime_type", "video/webm"}}});
    EXPECT_EQ(standin.count("GET", "/v1beta/files/" + id), c.expected_polls);
    // As many waits as polls, also when the first poll ends it: the wait comes before each poll,
    // the first included.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.expected_polls, std::chrono::milliseconds(2000)));
    const auto events = recorder.take();
    if (c.uri) {
      EXPECT_EQ(parts, (std::vector<json>{{{"type", "video"}, {"uri", *c.uri}}}));
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_TRUE(parts.empty());
    const std::string message = "Failed to upload video " + path;
    // One failed video gives two events: a toast for the user and an agent event that ties the
    // same message to the run's message id. The count is asserted because both are read by index.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "toast-event");
    EXPECT_EQ(events[0].payload, (json{{"message", message}, {"type", "error"}}));
    EXPECT_EQ(events[1].event, "agent-event");
    EXPECT_EQ(events[1].payload["type"], "error");
    EXPECT_EQ(events[1].payload["payload"]["message_id"], "ai-1");
    EXPECT_EQ(events[1].payload["payload"]["message"], message);
  }
}

TEST_F(Attachments, UploadFailuresReportTheVideoAndTheNextAttachmentGoesOn) {
  file("a.mp4", "aaa");
  file("b.txt", "after");
  // The video stands first, so the text part expected below can only appear if processing goes on
  // after the failure.
  const json attachments =
      json::array({{{"path", "a.mp4"}, {"mime_type", "video/mp4"}}, {{"path", "b.txt"}, {"mime_type", "text/plain"}}});
  const json text_part = {{"type", "text"},
                          {"text", "--- START OF FILE: b.txt ---\n" + row(1, "after") + "--- END OF FILE ---"}};
  // A status of 200 is not enough: the answer must be JSON with a `file` object that holds a
  // `uri`. The third case has the file's name and still fails.
  const std::pair<const char*, Answer> refusals[] = {
      {"refused", {413, "too big"}},
      {"no file in the answer", {200, R"({"name": "files/x"})"}},
      {"no uri", {200, R"({"file": {"name": "files/x"}})"}},
      {"not JSON", {200, "oops"}},
  };
  for (const auto& [what, answer] : refusals) {
    SCOPED_TRACE(what);
    standin.upload = answer;
    // The JSON array converts to the vector of attachments that `process` takes.
    EXPECT_EQ(process(attachments), std::vector<json>{text_part});
    const auto events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["message"], "Failed to upload video a.mp4");
  }
  // A missing video: the same report.
  EXPECT_TRUE(process({{{"path", "missing.mp4"}, {"mime_type", "video/mp4"}}}).empty());
  // The toast and the agent event once more. Reading the events also empties the recorder, so the
  // next check counts its own two.
  EXPECT_EQ(recorder.take().size(), 2u);
  // No Gemini key: the report, nothing uploaded.
  ASSERT_TRUE(user_settings::credentials::set_provider_key(temp.app, "gemini", ""));
  // Not zero at this point, because the refused uploads above are counted too; only an unchanged
  // number shows that nothing more was sent.
  const auto before = uploads();
  EXPECT_TRUE(process({{{"path", "a.mp4"}, {"mime_type", "video/mp4"}}}).empty());
  EXPECT_EQ(recorder.take().size(), 2u);
  EXPECT_EQ(uploads(), before);
}

TEST_F(Attachments, RunsOfOtherProvidersNeverUploadALocalVideo) {
  // With the flag off a local video is passed over in silence: no part, no request (a lookup would
  // already tell its digest) and no failure report, while the text file after it is still read.
  context.upload_local_videos = false;
  file("home.mp4", "private video");
  file("n.txt", "text");
  const auto parts =
      process({{{"path", "home.mp4"}, {"mime_type", "video/mp4"}}, {{"path", "n.txt"}, {"mime_type", "text/plain"}}});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_TRUE(standin.requests().empty()) << "nothing about the video reached the Files service";
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(Attachments, CancellingTheRunEndsTheProcessingWait) {
  CancellationToken token;
  context.token = token;
  // Copies of a token share one state, so cancelling the captured copy cancels the run's. The
  // check is made on the token handed in, so the exception appears only if the wait was given the
  // token of the context.
  context.wait = [token](std::chrono::milliseconds, const CancellationToken& given) {
    token.cancel();
    given.check();
  };
  standin.upload = {200, R"({"file": {"name": "files/slow", "uri": "u"}})"};
  standin.file_route("slow", {{200, R"({"state": "PROCESSING"})"}});
  file("slow.mp4", "slow");
  EXPECT_THROW((void)process_attachments({{{"path", "slow.mp4"}, {"mime_type", "video/mp4"}}}, context), Cancelled);
  // The wait comes before the first poll, so a cancellation during it leaves the file's status
  // unasked.
  EXPECT_EQ(standin.count("GET", "/v1beta/files/slow"), 0u);
  // Without a replacement wait the token's own sleep is cut short too.
  CancellationToken second;
  context.token = second;
  // With no replacement the real pause of 2000 ms runs, and the thread below cancels after 100 ms.
  context.wait = nullptr;
  file("slow2.mp4", "slow two");
  std::thread canceller([second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second.cancel();
  });
  // EXPECT rather than ASSERT: a return from here would destroy the thread before it is joined,
  // which ends the whole process.
  EXPECT_THROW((void)process_attachments({{{"path", "slow2.mp4"}, {"mime_type", "video/mp4"}}}, context), Cancelled);
  canceller.join();
}

TEST(EnhancedInput, TextPartsFollowTheUserTextSeparatedByBlankLines) {
  const json user = {{"type", "text"}, {"text", "Look"}};
  const json a = {{"type", "text"}, {"text", "A"}};
  const json b = {{"type", "text"}, {"text", "B"}};
  const json video = {{"type", "video"}, {"uri", "u"}};
  EXPECT_EQ(enhanced_input("Look", {user}), "Look");
  // Only text parts are joined, in their order: the video between A and B adds nothing, not even a
  // blank line.
  EXPECT_EQ(enhanced_input("Look", {user, a, video, b}), "Look\n\nA\n\nB");
  // With an empty user text the result starts at the first attached text, without a leading
  // separator.
  EXPECT_EQ(enhanced_input("", {json{{"type", "text"}, {"text", ""}}, a}), "A");
  // A text part equal to the user's text is passed over like the user's own part.
  EXPECT_EQ(enhanced_input("A", {json{{"type", "text"}, {"text", "A"}}, a, b}), "A\n\nB");
}

// Whole runs of a chat-completions provider: the enhanced input is the user's turn of the request and the stored
// user message's text.
std::string sse(const json& chunk) {
  // A server-sent event ends with an empty line, hence two line feeds.
  return "data: " + chunk.dump() + "\n\n";
}

// Sets up a stored chat and two servers, one for the chat provider and one for the Files service.
// As in the fixture above, the order of members matters: `services` is built from `recorder` and
// `settings`, and each environment entry from the server declared before it.
class AttachedRun : public ::testing::Test {
protected:
  void SetUp() override {
    file_api::UPLOADED_FILES_CACHE().replace_all({});
    agent_test::data_home();
    chat = agent_test::unique_id("attach-chat");
    message = agent_test::unique_id("ai");
    agent_test::insert_chat(chat);
    agent_test::insert_message(chat, "user-" + message, "user", std::nullopt, 1, {{"text", "Read these"}, {"step", 1}});
    // The empty model message that the run is to fill: `params` passes its id as the message id
    // and the user row's id as the user message, so these rows must exist before the loop starts.
    agent_test::insert_message(chat, message, "model", "user-" + message, 2, {{"text", ""}, {"status", "processing"}});
    ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "xai", "key-xai"));
    // The Gemini key is present although the run uses xai: a video that is not uploaded is then
    // held back by the choice of provider and not by a missing key.
    ASSERT_TRUE(user_settings::credentials::set_provider_key(services.data, "gemini", kKey));
    std::filesystem::create_directories(workspace.path());
    provider.route("/v1/chat/completions", [this](const testing::ScriptedRequest& request, testing::Responder& out) {
      {
        // `bodies` is filled while the server handles a request and read by the test, so both
        // sides take the mutex.
        std::lock_guard lock(mutex);
        bodies.push_back(json::parse(request.body));
      }
      out.start(200, {{"Content-Type", "text/event-stream"}});
      // A complete answer in two chunks, the text and then the stop reason with the usage. It
      // calls no tool, so the run ends after this one request, which `sent_user_text` relies on.
      out.chunk(sse({{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", "Done."}}}}}}}) +
                sse({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}) +
                "data: [DONE]\n\n");
      out.finish();
    });
  }
  AgentWorkflowParams params(std::optional<std::vector<json>> attachments, std::string input = "Read these") {
    AgentWorkflowParams p;
    p.chat_id = chat;
    p.message_id = message;
    p.user_message_id = "user-" + message;
    p.initial_input = std::move(input);
    p.model = "grok-test";
    p.provider = "xai";
    p.mode = "single";
    p.system_prompt = "Be brief.";
    p.workspace_path = workspace.path().string();
    p.attachments = std::move(attachments);
    return p;
  }
  // The content of the last user message of the single request.
  std::string sent_user_text() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(bodies.size(), 1u);
    if (bodies.empty())
      return "";
    std::string text;
    // Goes through all messages and keeps the last user one. Content that is not a plain string is
    // returned as its JSON text, so a comparison fails with something readable.
    for (const auto& m : bodies[0]["messages"])
      if (m["role"] == "user")
        text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return text;
  }

  llm_test::EventRecorder recorder;
  test_support::TempFolder settings{"morvane-attach-run"};
  test_support::TempFolder workspace{"morvane-attach-ws"};
  orchestrator::RunServices services =
      agent_test::test_services(recorder, settings.path() / "data", std::make_shared<agent_test::ScriptedExecutor>());
  testing::TestServer provider;
  FilesStandin files;
  test_support::ScopedEnv xai{"MORVANE_BASE_URL_XAI", provider.url("/v1").c_str()};
  test_support::ScopedEnv gemini{"MORVANE_BASE_URL_GEMINI", files.url().c_str()};
  std::mutex mutex;
  std::vector<json> bodies;
  std::string chat;
  std::string message;
};

TEST_F(AttachedRun, TheEnhancedInputIsSentAndStoredInTheUserMessage) {
  test_support::write_file(workspace.path() / "a.txt", "alpha\nbeta\n");
  test_support::write_file(workspace.path() / "home.mp4", "a private video");
  // The attached text as it must appear twice, in the request and in the stored message, each time
  // after the user's own text and a blank line.
  const std::string block = "--- START OF FILE: a.txt ---\n" + row(1, "alpha") + row(2, "beta") + "--- END OF FILE ---";

  auto result =
      orchestrator::run_agent_loop(services,
                                   params(std::vector<json>{{{"path", "a.txt"}, {"mime_type", "text/plain"}},
                                                            {{"path", "home.mp4"}, {"mime_type", "video/mp4"}}}),
                                   CancellationToken());
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(sent_user_text(), "Read these\n\n" + block);
  const auto stored = loaded(chat, "user-" + message);
  EXPECT_EQ(stored["text"], "Read these\n\n" + block);
  EXPECT_EQ(stored["step"], 1) << "only the text changes";
  // The run talks to xai: the local video went nowhere, and nothing was said about it.
  EXPECT_TRUE(files.requests().empty());
  for (const auto& event : recorder.take())
    EXPECT_NE(event.event, "toast-event") << event.payload.dump();
}

TEST_F(AttachedRun, AnInputWithoutAttachedTextLeavesTheStoredMessageAlone) {
  struct Case {
    const char* what;
    std::optional<std::vector<json>> attachments;
  };
  const std::vector<Case> cases = {
      {"no attachments", std::nullopt},
      {"an empty list", std::vector<json>{}},
      {"only a remote image",
       std::vector<json>{{{"is_remote", true}, {"path", "https://x/p.png"}, {"mime_type", "image/png"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called again for each case to get a new chat with fresh ids and an untouched stored text;
    // the fixture's own call before the first case goes unused.
    SetUp();
    // The stored text differs from the run's input, so any write would show.
    auto result = orchestrator::run_agent_loop(services, params(c.attachments, "Different input"), CancellationToken());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(sent_user_text(), "Different input");
    EXPECT_EQ(loaded(chat, "user-" + message)["text"], "Read these");
    // Taken only after `sent_user_text` has returned, since that locks the same mutex, which is
    // not recursive. Clearing the bodies lets the next case find exactly one request again.
    std::lock_guard lock(mutex);
    bodies.clear();
  }
}

TEST(UpdateMessageText, ReplacesTheTextThatReadersSee) {
  agent_test::data_home();
  const auto chat = agent_test::unique_id("umt-chat");
  const auto id = chat + "-m";
  agent_test::insert_chat(chat);
  // `uiFiles` is there to show that replacing the text leaves the message's other data alone.
  agent_test::insert_message(chat, id, "user", std::nullopt, 1, {{"text", "old"}, {"uiFiles", {1, 2}}});
  auto connection = morvane::database::get_connection();
  ASSERT_TRUE(connection) << connection.error().message;

  // The quotes in the text would break the stored JSON if it were put together without escaping.
  ASSERT_TRUE(orchestrator::update_message_text(**connection, id, "new \"text\""));
  auto data = loaded(chat, id);
  EXPECT_EQ(data["text"], "new \"text\"");
  EXPECT_EQ(data["uiFiles"], json({1, 2}));
  // An id that matches no row is an error, not a silent success.
  EXPECT_EQ(orchestrator::update_message_text(**connection, "no-such-message", "x").error().message,
            morvane::database::kNoRowsText);

  // A row whose data still holds its text: the member changes with the column.
  ASSERT_TRUE((*connection)->execute("UPDATE messages SET data = ?1 WHERE id = ?2", R"({"text":"in data","k":1})", id));
  ASSERT_TRUE(orchestrator::update_message_text(**connection, id, "both"));
  // Looks at the stored data itself, where the text was changed in place beside `k`; the line
  // after it checks what a reader gets with the columns merged in.
  EXPECT_EQ(agent_test::stored_data(id), (json{{"k", 1}, {"text", "both"}}));
  EXPECT_EQ(loaded(chat, id)["text"], "both");

  // Stored data that is not JSON stays as it was, text included, and that counts as success.
  ASSERT_TRUE((*connection)->execute("UPDATE messages SET data = 'not json' WHERE id = ?1", id));
  EXPECT_TRUE(orchestrator::update_message_text(**connection, id, "x"));
  // Reads both columns directly, since the data can no longer be parsed as JSON. The text column
  // must still hold "both" from the step before: the update to "x" reached neither column.
  auto statement = (*connection)->prepare("SELECT data, text FROM messages WHERE id = ?1");
  ASSERT_TRUE(statement);
  statement->bind(1, id);
  // A failed step and a missing row both come out as false here, so the columns are read only when
  // there is a row.
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->text(0), "not json");
  EXPECT_EQ(statement->text(1), "both");
}

} // namespace
} // namespace morvane::commands::agent::attachments
