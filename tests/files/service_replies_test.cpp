// Replies of the package registry, icon search and video oEmbed services.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/service_replies.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using morvane::commands::docs::CratesResponse;
using morvane::commands::docs::IconifySearchResponse;
using morvane::commands::youtube::YoutubeOEmbed;

// Reads a reply that is expected to parse. A failure is recorded with EXPECT, since ASSERT cannot
// be used in a function that returns a value, and the caller then gets an empty T.
template <class T> T read_reply(std::string_view text) {
  auto record = morvane::json::read_text<T>(text);
  // The streamed part is evaluated only when the check fails, so error() is not called on a record
  // that was read.
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().message;
  return record ? *record : T{};
}

// Turns both outcomes into one string, empty for a reply that reads, so a table row can state
// either with a single expected value.
template <class T> std::string reply_failure(std::string_view text) {
  auto record = morvane::json::read_text<T>(text);
  return record ? "" : record.error().message;
}

struct Case {
  const char* name;
  // A plain function pointer hides the record type: each reply_failure<T> has this same signature,
  // so one table covers all three replies.
  std::string (*read)(std::string_view);
  const char* input;
  const char* failure; // "" when the reply reads
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ServiceReplies : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceReplies, ReadOrFail) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// Columns count from 1 and point at the last character read when the error is raised. In
// crate_without_name the first crate ends at column 23 and the second one's closing brace is
// column 43; a wrong value is reported at its own end, as with `-1` at column 22.
const Case cases[] = {
    {"crate_without_optional_keys", reply_failure<CratesResponse>,
     R"({"crates":[{"name":"serde","max_stable_version":null,"downloads":1}],"meta":{"total":1}})", ""},
    {"crate_without_name", reply_failure<CratesResponse>, R"({"crates":[{"name":"a"},{"description":"d"}]})",
     "missing field `name` at line 1 column 43"},
    {"crates_missing", reply_failure<CratesResponse>, R"({"errors":[{"detail":"x"}]})",
     "missing field `crates` at line 1 column 27"},
    {"icons_without_start", reply_failure<IconifySearchResponse>, R"({"icons":["lucide:x"],"total":1,"limit":64})",
     "missing field `start` at line 1 column 43"},
    {"icons_total_negative", reply_failure<IconifySearchResponse>, R"({"icons":[],"total":-1,"limit":64,"start":0})",
     "invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {"icons_name_not_text", reply_failure<IconifySearchResponse>, R"({"icons":[1],"total":1,"limit":1,"start":0})",
     "invalid type: integer `1`, expected a string at line 1 column 11"},
    {"oembed_width_fraction", reply_failure<YoutubeOEmbed>, R"({"width":480.0})",
     "invalid type: floating point `480.0`, expected u32 at line 1 column 14"},
    {"oembed_width_whole", reply_failure<YoutubeOEmbed>, R"({"width":480})", ""},
    {"oembed_empty", reply_failure<YoutubeOEmbed>, R"({})", ""},
};
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceReplies, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CratesResponse, KeepsHitsInOrderWithAbsentValues) {
  auto reply = read_reply<CratesResponse>(
      R"({"crates":[{"name":"tokio","max_stable_version":"1.40.0","description":"async"},{"name":"serde"}]})");
  // ASSERT stops the test here, before a shorter list is indexed below.
  ASSERT_EQ(reply.crates.size(), 2u);
  EXPECT_EQ(reply.crates[0].max_stable_version, "1.40.0");
  EXPECT_EQ(reply.crates[1].name, "serde");
  EXPECT_FALSE(reply.crates[1].description.has_value());
  EXPECT_FALSE(reply.crates[1].max_stable_version.has_value());

  // The line break inside the raw string is part of the reply; JSON allows whitespace between
  // members.
  auto icons = read_reply<IconifySearchResponse>(R"({"icons":["lucide:house","lucide:castle"],"total":2,
      "limit":64,"start":0,"collections":{}})");
  EXPECT_EQ(icons.icons, (std::vector<std::string>{"lucide:house", "lucide:castle"}));
  EXPECT_EQ(icons.total, 2u);
  EXPECT_EQ(icons.limit, 64u);
}

// These thirteen keys are written as null when empty, while video_id and url are left out.
TEST(YoutubeOEmbed, EmptyReplyIsWrittenWithTheThirteenReplyKeys) {
  EXPECT_EQ(morvane::json::write_compact(read_reply<YoutubeOEmbed>("{}")),
            R"({"title":null,"author_name":null,"author_url":null,"type":null,"height":null,"width":null,)"
            R"("version":null,"provider_name":null,"provider_url":null,"thumbnail_height":null,)"
            R"("thumbnail_width":null,"thumbnail_url":null,"html":null})");
}

TEST(YoutubeOEmbed, WrittenFormWithItsOwnKeysComesBackByteForByte) {
  // The keys stand in the order the writer emits them, because the comparison below is by bytes.
  constexpr std::string_view written =
      R"({"title":"Talk","author_name":"Someone","author_url":"https://example.invalid/@someone","type":"video",)"
      R"("height":113,"width":200,"version":"1.0","provider_name":"Video","provider_url":"https://example.invalid/",)"
      R"("thumbnail_height":360,"thumbnail_width":480,"thumbnail_url":"https://example.invalid/t.jpg",)"
      R"("html":"<iframe src=\"https://example.invalid/embed/abc\"></iframe>","video_id":"abc",)"
      R"("url":"https://example.invalid/watch?v=abc"})";
  auto video = read_reply<YoutubeOEmbed>(written);
  EXPECT_EQ(video.video_id, "abc");
  EXPECT_EQ(morvane::json::write_compact(video), written);
  EXPECT_EQ(read_reply<YoutubeOEmbed>(morvane::json::write_compact(video)), video);

  video.url.reset();
  const std::string without_url = morvane::json::write_compact(video);
  // The opening quote in the search text keeps author_url, provider_url and thumbnail_url from
  // matching.
  EXPECT_EQ(without_url.find("\"url\""), std::string::npos);
  // The closing brace in the search text shows that video_id is now the last member, with no comma
  // left behind.
  EXPECT_NE(without_url.find(R"("video_id":"abc"})"), std::string::npos);
}

} // namespace
