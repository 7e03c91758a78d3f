// Interactions status replies, proxied requests and the local model server's replies.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/interaction_records.hpp"
#include "providers/ollama_replies.hpp"
#include "providers/proxy_request.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using morvane::commands::interactions::InteractionResponse;
using morvane::commands::interactions::InteractionStatus;
using morvane::commands::interactions::ProxyRequest;
using morvane::providers::OllamaEmbeddingResponse;
using morvane::providers::OllamaModel;
using morvane::providers::OllamaShowResponse;
using morvane::providers::OllamaTag;
using morvane::providers::OllamaTagsResponse;

// Reads text that is expected to be valid. The error is only touched when the check fails, since
// the streamed message is evaluated only then. A failed read is reported and a default record
// returned, so the caller's later checks still run.
template <class T> T read_reply(std::string_view text) {
  auto record = morvane::json::read_text<T>(text);
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().message;
  return record ? *record : T{};
}

// Turns the outcome into plain text that a table can hold: the error message, or "" when the
// record reads.
template <class T> std::string reply_failure(std::string_view text) {
  auto record = morvane::json::read_text<T>(text);
  return record ? "" : record.error().message;
}

// Parses the text to a JSON value first and then reads the record from that value. Positions in
// the text are gone by the second step, so these messages have no line and column, unlike those
// from reply_failure. Text that isn't JSON fails the check and is read on as null.
template <class T> std::string argument_failure(std::string_view text) {
  auto value = morvane::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto record = morvane::json::read_value<T>(value ? *value : nlohmann::json());
  return record ? "" : record.error().message;
}

// A plain function pointer lets one table mix record types, since each instantiation of the two
// failure helpers has the same signature.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* failure; // "" when the record reads
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the raw
// bytes of its pointers.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ProviderReplies : public ::testing::TestWithParam<Case> {};

// The left side is a std::string, so the texts are compared and not the pointers.
TEST_P(ProviderReplies, ReadOrFail) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// Columns count from 1, and where the error points depends on its kind. An unknown variant points
// to the closing quote of its value: in status_unknown, "queued" fills columns 20 to 27. A
// repeated key is reported at the end of the key, column 32, before its value is read. A missing
// field shows only at the closing brace of its own object, so the second entry in
// tags_entry_without_name gives column 37. Changing an input's spacing or key lengths therefore
// means recounting the column.
const Case cases[] = {
    {"status_unknown", reply_failure<InteractionResponse>, R"({"id":"i","status":"queued"})",
     "unknown variant `queued`, expected one of `in_progress`, `requires_action`, `completed`, `failed`, "
     "`cancelled`, `incomplete` at line 1 column 27"},
    {"status_number", reply_failure<InteractionResponse>, R"({"id":"i","status":1})",
     "expected value at line 1 column 20"},
    {"status_extra_keys", reply_failure<InteractionResponse>,
     R"({"id":"i","status":"cancelled","outputs":[{"x":null}],"usage":{}})", ""},
    {"status_repeated_key", reply_failure<InteractionResponse>, R"({"id":"i","status":"failed","id":"j"})",
     "duplicate field `id` at line 1 column 32"},
    {"status_without_id", reply_failure<InteractionResponse>, R"({"status":"failed"})",
     "missing field `id` at line 1 column 19"},
    {"status_trailing_value", reply_failure<InteractionResponse>, R"({"id":"i","status":"failed"} {})",
     "trailing characters at line 1 column 30"},
    {"proxy_without_headers", argument_failure<ProxyRequest>, R"({"message_id":"m","method":"POST","url":"u"})",
     "missing field `headers`"},
    {"proxy_empty_headers", argument_failure<ProxyRequest>,
     R"({"message_id":"m","method":"POST","url":"u","headers":{}})", ""},
    {"proxy_header_not_text", argument_failure<ProxyRequest>,
     R"({"message_id":"m","method":"POST","url":"u","headers":{"x-goog-api-key":1}})",
     "invalid type: integer `1`, expected a string"},
    {"proxy_url_null", argument_failure<ProxyRequest>, R"({"message_id":"m","method":"GET","url":null,"headers":{}})",
     "invalid type: null, expected a string"},
    {"tags_empty", reply_failure<OllamaTagsResponse<OllamaTag>>, R"({"models":[]})", ""},
    {"tags_without_models", reply_failure<OllamaTagsResponse<OllamaTag>>, R"({})",
     "missing field `models` at line 1 column 2"},
    {"tags_entry_without_name", reply_failure<OllamaTagsResponse<OllamaTag>>,
     R"({"models":[{"name":"a"},{"model":"b"}]})", "missing field `name` at line 1 column 37"},
    {"tags_entry_names_tag_record", reply_failure<OllamaTagsResponse<OllamaTag>>, R"({"models":[1]})",
     "invalid type: integer `1`, expected struct OllamaTag at line 1 column 12"},
    {"models_entry_names_model_record", reply_failure<OllamaTagsResponse<OllamaModel>>, R"({"models":[1]})",
     "invalid type: integer `1`, expected struct OllamaModel at line 1 column 12"},
    {"show_neither_key", reply_failure<OllamaShowResponse>, R"({"license":"MIT"})", ""},
    {"embedding_text_element", reply_failure<OllamaEmbeddingResponse>, R"({"embedding":[0.5,"x"]})",
     "invalid type: string \"x\", expected f32 at line 1 column 21"},
    {"embedding_missing", reply_failure<OllamaEmbeddingResponse>, R"({"embeddings":[[1]]})",
     "missing field `embedding` at line 1 column 20"},
};
// The case name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderReplies, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InteractionResponse, WrittenWithAllThreeKeys) {
  // The keys come in another order than they are written in, and "extra" is dropped, so the output
  // below follows the record and not the input.
  auto reply = read_reply<InteractionResponse>(R"({"status":"requires_action","id":"int_1","extra":true})");
  EXPECT_EQ(reply.status, InteractionStatus::RequiresAction);
  EXPECT_FALSE(reply.previous_interaction_id.has_value());
  // An absent previous id is still written, as null, rather than left out.
  EXPECT_EQ(morvane::json::write_compact(reply),
            R"({"id":"int_1","status":"requires_action","previous_interaction_id":null})");

  // These five statuses and requires_action above make up the six that the unknown-variant message
  // lists.
  for (const std::string_view written :
       {std::string_view(R"({"id":"a","status":"in_progress","previous_interaction_id":"z"})"),
        std::string_view(R"({"id":"b","status":"completed","previous_interaction_id":null})"),
        std::string_view(R"({"id":"c","status":"failed","previous_interaction_id":null})"),
        std::string_view(R"({"id":"d","status":"cancelled","previous_interaction_id":null})"),
        std::string_view(R"({"id":"e","status":"incomplete","previous_interaction_id":null})")}) {
    auto read = read_reply<InteractionResponse>(written);
    // The inputs are already compact and in the written key order, so the text must come back byte
    // for byte. The next check compares the records themselves after a second read.
    EXPECT_EQ(morvane::json::write_compact(read), written);
    EXPECT_EQ(read_reply<InteractionResponse>(morvane::json::write_compact(read)), read);
  }
}

TEST(ProxyRequest, BodyKeepsAnyValueAndNullIsAbsent) {
  auto value = morvane::json::parse(R"({"message_id":"m","method":"post","url":"http://127.0.0.1:1/v1",
      "headers":{"Content-Type":"application/json"},"body":{"model":"x","input":[1,2.5]}})");
  // Has to stop the test, because the value is dereferenced on the next line.
  ASSERT_TRUE(value.has_value());
  auto request = morvane::json::read_value<ProxyRequest>(*value);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  // The method keeps the letter case it was given; reading doesn't turn it into upper case.
  EXPECT_EQ(request->method, "post");
  EXPECT_EQ(request->headers.at("Content-Type"), "application/json");
  ASSERT_TRUE(request->body.has_value());
  // The body is kept as JSON of any shape, so nested values can still be reached: element 1 of
  // [1,2.5] is 2.5.
  EXPECT_EQ(request->body->at("input").at(1), 2.5);

  // A null body counts as no body, whereas a null url is an error in the table above. Headers may
  // be empty but must be present.
  auto without = morvane::json::parse(R"({"message_id":"m","method":"GET","url":"u","headers":{},"body":null})");
  ASSERT_TRUE(without.has_value());
  auto bodiless = morvane::json::read_value<ProxyRequest>(*without);
  ASSERT_TRUE(bodiless.has_value());
  EXPECT_TRUE(bodiless->headers.empty());
  EXPECT_FALSE(bodiless->body.has_value());
}

TEST(OllamaReplies, KeepOnlyWhatTheCoreUses) {
  // The two entries place "name" differently and carry different extra keys. Only the name has to
  // be there, and the list order is kept.
  auto tags = read_reply<OllamaTagsResponse<OllamaModel>>(R"({"models":[
      {"name":"qwen3:8b","model":"qwen3:8b","size":5225388164,"digest":"abc","details":{"family":"qwen3"}},
      {"modified_at":"2025-01-01T00:00:00Z","name":"llama3.2:latest"}]})");
  ASSERT_EQ(tags.models.size(), 2u);
  EXPECT_EQ(tags.models[0].name, "qwen3:8b");
  EXPECT_EQ(tags.models[1].name, "llama3.2:latest");

  // model_info is kept as whatever JSON it is, here a bare number, so code using it can't assume
  // an object.
  auto show = read_reply<OllamaShowResponse>(R"({"model_info":40960,"details":{"format":"gguf"}})");
  EXPECT_EQ(show.model_info, nlohmann::json(40960));
  EXPECT_EQ(show.details->at("format"), "gguf");
  // Null and a missing key both end as an empty optional.
  auto bare = read_reply<OllamaShowResponse>(R"({"model_info":null})");
  EXPECT_FALSE(bare.model_info.has_value());
  EXPECT_FALSE(bare.details.has_value());

  // Whole, negative and exponent forms all become floats. The comparison is exact, so 3e-2 must
  // give the very same float as 0.03f.
  auto embedding = read_reply<OllamaEmbeddingResponse>(R"({"embedding":[1,-2,0.25,3e-2]})");
  EXPECT_EQ(embedding.embedding, (std::vector<float>{1.0f, -2.0f, 0.25f, 0.03f}));
}

} // namespace
