// Remote-access relay messages: browser frames read from text, relayed results read from command arguments.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/messages.hpp"
#include "remote/relay.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace {

using morvane::commands::remote_server::ClientMessage;
using morvane::commands::remote_server::WsInvokeResult;
namespace client_message = morvane::commands::remote_server::client_message;

// Reads the text straight into a ClientMessage, so a failure carries the line and column. A
// message that reads yields the empty string, which lets one comparison cover both outcomes.
std::string frame_failure(std::string_view text) {
  auto message = morvane::json::read_text<ClientMessage>(text);
  return message ? "" : message.error().message;
}

// Takes two steps, text to JSON value and value to WsInvokeResult. The second step no longer has
// the text, so its expected errors name no line or column.
std::string result_failure(std::string_view text) {
  auto value = morvane::json::parse(text);
  // EXPECT rather than ASSERT, since ASSERT macros return without a value and this function
  // returns a string.
  EXPECT_TRUE(value.has_value()) << text;
  // After a failed parse a null value stands in, so the empty result is not dereferenced and the
  // test goes on to report.
  auto result = morvane::json::read_value<WsInvokeResult>(value ? *value : nlohmann::json());
  return result ? "" : result.error().message;
}

struct Case {
  const char* name;
  // Picks the route for the row: frame_failure for browser text, result_failure for command
  // arguments.
  std::string (*read)(std::string_view);
  const char* input;
  const char* failure; // "" when the message reads
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RelayMessages : public ::testing::TestWithParam<Case> {};

TEST_P(RelayMessages, ReadOrFail) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// The column tells where reading stopped. A bad tag is reported right after its value:
// `{"type":"invoke"` is 16 characters, hence column 16. A missing or mistyped field is reported at
// the closing brace: the Auth row with a numeric pin is 26 characters long and gives column 26,
// not 25 where the number ends. With both id and command missing, id is named.
const Case cases[] = {
    {"invoke", frame_failure, R"({"type":"Invoke","id":"1","command":"get_chats","args":{}})", ""},
    {"invoke_lower_case", frame_failure, R"({"type":"invoke","id":"1","command":"c","args":{}})",
     "unknown variant `invoke`, expected one of `Auth`, `AuthToken`, `Invoke` at line 1 column 16"},
    {"token_without_token", frame_failure, R"({"type":"AuthToken","pin":"123456"})",
     "missing field `token` at line 1 column 35"},
    {"invoke_without_args", frame_failure, R"({"type":"Invoke","id":"1","command":"c"})",
     "missing field `args` at line 1 column 40"},
    {"invoke_args_null", frame_failure, R"({"type":"Invoke","id":"1","command":"c","args":null})", ""},
    {"invoke_additional_key", frame_failure, R"({"type":"Invoke","id":"1","command":"c","args":[],"pin":"1234"})", ""},
    {"invoke_without_id_and_command", frame_failure, R"({"args":{},"type":"Invoke"})",
     "missing field `id` at line 1 column 27"},
    {"auth_pin_number", frame_failure, R"({"type":"Auth","pin":1234})",
     "invalid type: integer `1234`, expected a string at line 1 column 26"},
    {"without_type", frame_failure, R"({"pin":"1234"})", "missing field `type` at line 1 column 14"},
    {"type_number", frame_failure, R"({"type":1,"pin":"1234"})",
     "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
    {"not_an_object", frame_failure, R"(["Auth","1234"])",
     "invalid type: sequence, expected internally tagged enum ClientMessage at line 1 column 0"},
    {"result_only_id", result_failure, R"({"id":"1"})", ""},
    {"result_without_id", result_failure, R"({"ok":"true","err":null})", "missing field `id`"},
    {"result_err_not_text", result_failure, R"({"id":"1","err":{"message":"x"}})",
     "invalid type: map, expected a string"},
};
// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RelayMessages, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientMessage, ReadsEachVariantWithItsFields) {
  // The tag comes last here: the fields before it must survive until the variant is known.
  auto auth = morvane::json::read_text<ClientMessage>(R"({"pin":"4821","type":"Auth"})");
  ASSERT_TRUE(auth.has_value()) << auth.error().message;
  EXPECT_EQ(std::get<client_message::Auth>(*auth).pin, "4821");

  auto token = morvane::json::read_text<ClientMessage>(R"({"type":"AuthToken","token":"0a1b"})");
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(std::get<client_message::AuthToken>(*token).token, "0a1b");

  auto invoke = morvane::json::read_text<ClientMessage>(
      R"({"type":"Invoke","id":"42","command":"put_chat","args":{"chat":{"id":"c"}},"extra":1})");
  ASSERT_TRUE(invoke.has_value()) << invoke.error().message;
  const auto& call = std::get<client_message::Invoke>(*invoke);
  EXPECT_EQ(call.id, "42");
  EXPECT_EQ(call.command, "put_chat");
  EXPECT_EQ(call.args.at("chat").at("id"), "c");

  // A null args is a value and is kept as null; leaving the key out is an error, as the table's
  // invoke_without_args row shows.
  auto null_args = morvane::json::read_text<ClientMessage>(R"({"type":"Invoke","id":"1","command":"c","args":null})");
  ASSERT_TRUE(null_args.has_value());
  EXPECT_TRUE(std::get<client_message::Invoke>(*null_args).args.is_null());
}

TEST(WsInvokeResult, KeepsTheResultTextUnchanged) {
  // The last text has "b" before "a": parsing and dumping it again with nlohmann's sorted objects
  // would swap them and fail the comparison.
  for (const char* ok : {"[1,\"a\"]", "3.5", "\"text\"", "{\"b\":[],\"a\":null}"}) {
    // The ok field is a string that holds JSON, so dump() quotes and escapes the text: 3.5 is sent
    // as "3.5".
    auto value = morvane::json::parse(std::string(R"({"id":"1","err":null,"ok":)") + nlohmann::json(ok).dump() + "}");
    ASSERT_TRUE(value.has_value());
    auto result = morvane::json::read_value<WsInvokeResult>(*value);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->ok.has_value());
    EXPECT_EQ(*result->ok, ok);
    EXPECT_FALSE(result->err.has_value());
  }
  auto value = morvane::json::parse(R"({"id":"1","ok":null,"err":"boom"})");
  ASSERT_TRUE(value.has_value());
  auto failed = morvane::json::read_value<WsInvokeResult>(*value);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok.has_value());
  EXPECT_EQ(failed->err, "boom");
}

} // namespace

namespace {

// The answer's text goes into the browser's message as it is: a text that is not one whole JSON value is refused
// and the call keeps waiting for a proper answer.
TEST(WsInvokeResult, AnAnswerThatIsNotOneJsonValueIsRefused) {
  auto& pending = morvane::commands::remote_server::pending_invocations();
  std::vector<std::string> heard;
  // The callback holds a reference to the local `heard`, so the call must be answered or removed
  // before the test ends.
  const auto ticket = pending.add("relay-text", [&](std::optional<WsInvokeResult> result) {
    heard.push_back(result && result->ok ? *result->ok : "none");
  });
  // In turn: a cut-off object, two values, no value, and a value with a brace too many.
  for (const char* bad : {R"({"a":)", "1 2", "", "{\"a\":1}}"}) {
    auto refused = morvane::commands::remote_server::ws_invoke_response({"relay-text", bad, std::nullopt});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "The answer to relayed call 'relay-text' is not one JSON value");
  }
  EXPECT_TRUE(heard.empty());
  // The same id is still waiting after four refusals. The spaces around the object are valid JSON
  // and must arrive too, as must the key order.
  ASSERT_TRUE(
      morvane::commands::remote_server::ws_invoke_response({"relay-text", " {\"b\":1, \"a\":2} ", std::nullopt}));
  EXPECT_EQ(heard, std::vector<std::string>{" {\"b\":1, \"a\":2} "});
  // Answering already took the call out, so there is nothing left to remove under this ticket.
  EXPECT_FALSE(pending.remove("relay-text", ticket));
}

} // namespace
