// MCP server configurations: read from command arguments and from the server list file, written back.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server_config.hpp"
#include "support/records.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using namespace morvane::commands::mcp_client::manager;
using morvane::test_support::read_record;
using morvane::test_support::record_failure;
using morvane::test_support::tree;
using morvane::user_settings::mcp_servers::McpServerEntry;

// Gives an empty string when the text reads, so success and failure can be compared with the same
// expected column. A failure keeps its whole message, including the line and column.
template <class T> std::string text_failure(std::string_view text) {
  auto record = morvane::json::read_text<T>(text);
  return record ? "" : record.error().message;
}

// One row of the table below. The two readers are held as plain function pointers, so rows for
// different record types fit in one array.
struct Case {
  const char* name;
  std::string (*from_value)(std::string_view);
  std::string (*from_text)(std::string_view);
  const char* input;
  const char* failure; // "" when the record reads
};

// GoogleTest finds this overload through the namespace of Case, so it must stay beside it. Without
// it, a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Binds both readers to the same record type, so a row cannot check the value tree against one
// type and the text against another. The type must be spelled out in each row, since no argument
// carries it.
template <class T> constexpr Case both(const char* name, const char* input, const char* failure) {
  return {name, record_failure<T>, text_failure<T>, input, failure};
}

class McpRecords : public ::testing::TestWithParam<Case> {};

// The command argument and the file give the same outcome; the file's text adds the place.
TEST_P(McpRecords, ValueTreeAndTextAgree) {
  const Case& c = GetParam();
  // The value tree has no positions, so its message must match exactly, and an empty string stands
  // for a successful read.
  EXPECT_EQ(c.from_value(c.input), c.failure) << c.input;
  const std::string from_text = c.from_text(c.input);
  if (*c.failure == '\0')
    EXPECT_EQ(from_text, "");
  else
    EXPECT_EQ(from_text.rfind(std::string(c.failure) + " at line ", 0), 0u) << from_text;
}

// A record may be an object or an array of its fields in declaration order. Only trailing fields
// with a default may be left out of an array: four elements read as a McpServerConfig because
// auto_connect is last and has a default, while three are refused because enabled is missing.
// Absent and null differ: auto_connect may be absent, but null is refused as not a boolean. An
// empty failure means the row must read. Row names become test names, so keep them unique and made
// of letters, digits and underscores.
const Case cases[] = {
    both<McpServerConfig>("without_auto_connect", R"({"id":"a","name":"A","transport":{"type":"http","url":"u"},
        "enabled":false})",
                          ""),
    both<McpServerConfig>("without_enabled", R"({"id":"a","name":"A","transport":{"type":"http","url":"u"}})",
                          "missing field `enabled`"),
    both<McpServerConfig>("auto_connect_null", R"({"id":"a","name":"A","transport":{"type":"http","url":"u"},
        "enabled":true,"auto_connect":null})",
                          "invalid type: null, expected a boolean"),
    both<McpServerConfig>("transport_refused", R"({"id":"a","name":"A","transport":{"type":"http"},"enabled":true})",
                          "missing field `url`"),
    both<McpServerConfig>("positional_without_auto_connect", R"(["a","A",{"type":"stdio","command":"c"},true])", ""),
    both<McpServerConfig>("positional_too_short", R"(["a","A",{"type":"stdio","command":"c"}])",
                          "invalid length 3, expected struct McpServerConfig with 5 elements"),
    both<McpServerConfig>("not_a_record", R"("a")", "invalid type: string \"a\", expected struct McpServerConfig"),
    both<TransportConfig>("stdio_only_command", R"({"type":"stdio","command":"npx"})", ""),
    both<TransportConfig>("tag_in_capitals", R"({"type":"STDIO","command":"npx"})",
                          "unknown variant `STDIO`, expected `stdio` or `http`"),
    both<TransportConfig>("without_tag", R"({"command":"npx","args":[]})", "missing field `type`"),
    both<TransportConfig>("http_without_url", R"({"type":"http","headers":{}})", "missing field `url`"),
    both<TransportConfig>("http_without_headers", R"({"type":"http","url":"http://127.0.0.1:1/mcp"})", ""),
    both<TransportConfig>("http_ignores_stdio_keys", R"({"type":"http","url":"u","command":7,"args":"x"})", ""),
    both<TransportConfig>("header_value_not_text", R"({"type":"http","url":"u","headers":{"A":1}})",
                          "invalid type: integer `1`, expected a string"),
    both<TransportConfig>("args_null", R"({"type":"stdio","command":"c","args":null})",
                          "invalid type: null, expected a sequence"),
    both<TransportConfig>("not_an_object", R"(["stdio","c"])",
                          "invalid type: sequence, expected internally tagged enum TransportConfig"),
    both<McpServerEntry>("only_config", R"({"config":{"id":"a","name":"A","transport":{"type":"http","url":"u"},
        "enabled":true}})",
                         ""),
    both<McpServerEntry>("positional_only_config", R"([["a","A",{"type":"http","url":"u"},true]])", ""),
    both<McpServerEntry>("tool_without_schema", R"({"config":["a","A",{"type":"http","url":"u"},true],
        "cached_tools":[{"name":"t","description":"d"}]})",
                         "missing field `input_schema`"),
    both<McpServerEntry>("tool_positional_too_short", R"({"config":["a","A",{"type":"http","url":"u"},true],
        "cached_tools":[["t","d"]]})",
                         "invalid length 2, expected struct RemoteToolSchema with 3 elements"),
    both<McpServerEntry>("profile_flag_not_boolean", R"({"config":["a","A",{"type":"http","url":"u"},true],
        "per_profile_enabled":{"3":1}})",
                         "invalid type: integer `1`, expected a boolean"),
    both<std::vector<McpServerEntry>>("one_bad_entry_refuses_the_file", R"([
        {"config":["a","A",{"type":"http","url":"u"},true]},
        {"config":["b","B",{"type":"sse","url":"u"},true]}])",
                                      "unknown variant `sse`, expected `stdio` or `http`"),
};
// Without the name function the tests would be numbered by position; with it, a row can be run
// alone as Cases/McpRecords.ValueTreeAndTextAgree/without_enabled.
INSTANTIATE_TEST_SUITE_P(Cases, McpRecords, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(McpServerConfig, DefaultsAndAbsentFieldsAreFilledAsDeclared) {
  // The fifth element, auto_connect, is absent and must come out true, while the given enabled is
  // false, so mixing up the two flags would show.
  auto config = read_record<McpServerConfig>(R"(["a","A",{"type":"stdio","command":"npx"},false])");
  EXPECT_TRUE(config.auto_connect);
  EXPECT_FALSE(config.enabled);
  const auto& stdio = std::get<transport_config::Stdio>(config.transport);
  EXPECT_TRUE(stdio.args.empty());
  EXPECT_TRUE(stdio.env.empty());
  EXPECT_FALSE(stdio.resolved_command.has_value());
  EXPECT_FALSE(stdio.resolved_args.has_value());

  // Here auto_connect is false, the opposite of its default, which proves that a given value is
  // not overwritten by the default.
  auto entry = read_record<McpServerEntry>(R"({"config":{"id":"a","name":"A","transport":{"type":"http","url":"u"},
      "enabled":true,"auto_connect":false},"per_profile_enabled":{"3":false}})");
  EXPECT_FALSE(entry.config.auto_connect);
  EXPECT_TRUE(entry.cached_tools.empty());
  EXPECT_EQ(entry.per_profile_enabled, (std::map<std::string, bool>{{"3", false}}));
  EXPECT_TRUE(std::get<transport_config::Http>(entry.config.transport).headers.empty());
}

// A transport's fields are read after its tag was found, so their failures take the place where its object ends.
TEST(McpServerConfig, FileTextPlacesFailuresAndRefusesRepeatedKeys) {
  // Column 28 of the second line is the closing brace: the first pair and its comma take columns 1
  // to 14, the repeated pair 15 to 27.
  EXPECT_EQ(text_failure<TransportConfig>("{\"type\":\"stdio\",\n\"command\":\"a\",\"command\":\"b\"}"),
            "duplicate field `command` at line 2 column 28");
  // The tag is read before the other fields, so its repetition is reported at once: column 21 is
  // the closing quote of the second "type" key, not the end of the object.
  EXPECT_EQ(text_failure<TransportConfig>(R"({"type":"http","type":"http","url":"u"})"),
            "duplicate field `type` at line 1 column 21");
  // Column 14 is the digit 1 itself, after two spaces, the brace, the key, the colon and a space.
  EXPECT_EQ(text_failure<std::vector<McpServerEntry>>("[\n  {\"config\": 1}\n]"),
            "invalid type: integer `1`, expected struct McpServerConfig at line 2 column 14");
  // The empty list reads, but the text must end there: column 4 is the second opening bracket.
  EXPECT_EQ(text_failure<std::vector<McpServerEntry>>("[] []"), "trailing characters at line 1 column 4");
}

TEST(McpServerConfig, WrittenWithEveryKeyInDeclarationOrder) {
  // The input has its keys out of order, the tag after the command and an unknown key. The output
  // below must put them in declaration order with the tag first, drop "extra", and write absent
  // fields out: empty args and env as [] and {}, the resolved ones as null.
  auto config = read_record<McpServerConfig>(R"({"id":"fs","name":"Files","enabled":true,
      "transport":{"command":"npx","type":"stdio"},"extra":1})");
  EXPECT_EQ(morvane::json::write_compact(config),
            R"({"id":"fs","name":"Files","transport":{"type":"stdio","command":"npx","args":[],"env":{},)"
            R"("resolved_command":null,"resolved_args":null},"enabled":true,"auto_connect":true})");

  // Declared as TransportConfig rather than Http so that the writer goes through the variant,
  // which has to add the "type" tag.
  TransportConfig http = transport_config::Http{"http://127.0.0.1:9/mcp", {{"Authorization", "Bearer t"}}};
  EXPECT_EQ(morvane::json::write_compact(http),
            R"({"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer t"}})");

  // A null schema is a value of its own: it is written as null and reads back equal, whereas
  // leaving the key out is refused, as the row tool_without_schema shows.
  RemoteToolSchema tool{"t", "d", nullptr};
  EXPECT_EQ(morvane::json::write_compact(tool), R"({"name":"t","description":"d","input_schema":null})");
  EXPECT_EQ(read_record<RemoteToolSchema>(R"({"name":"t","description":"d","input_schema":null})"), tool);
}

// A server list in its written form: reading and writing it again changes nothing.
constexpr std::string_view server_list = R"([
  {
    "config": {
      "id": "fs",
      "name": "Files",
      "transport": {
        "type": "stdio",
        "command": "npx",
        "args": [
          "-y",
          "@modelcontextprotocol/server-filesystem",
          "/tmp"
        ],
        "env": {
          "DEBUG": "1",
          "TOKEN": "secret"
        },
        "resolved_command": "/usr/bin/node",
        "resolved_args": [
          "/opt/server/index.js",
          "/tmp"
        ]
      },
      "enabled": true,
      "auto_connect": false
    },
    "cached_tools": [
      {
        "name": "read_file",
        "description": "Reads a file",
        "input_schema": {
          "properties": {
            "path": {
              "type": "string"
            }
          },
          "required": [
            "path"
          ],
          "type": "object"
        }
      },
      {
        "name": "noop",
        "description": "",
        "input_schema": null
      }
    ],
    "per_profile_enabled": {
      "-2": true,
      "3": false
    }
  },
  {
    "config": {
      "id": "remote",
      "name": "Remote",
      "transport": {
        "type": "http",
        "url": "http://127.0.0.1:8808/mcp",
        "headers": {}
      },
      "enabled": false,
      "auto_connect": true
    },
    "cached_tools": [],
    "per_profile_enabled": {}
  }
])";

// The text must already be in the writer's own layout for this to hold. When adding to
// server_list, keep map keys in string order, since a std::map gives them back sorted: "-2" stands
// before "3" because '-' sorts before the digits.
TEST(McpServerEntry, ServerListComesBackByteForByte) {
  auto entries = morvane::json::read_text<std::vector<McpServerEntry>>(server_list);
  // These must be assertions that stop the test, since the lines after them dereference the result
  // and index both entries.
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(morvane::json::write_pretty(*entries), server_list);

  const auto& stdio = std::get<transport_config::Stdio>((*entries)[0].config.transport);
  EXPECT_EQ(stdio.resolved_command, "/usr/bin/node");
  EXPECT_EQ(stdio.env.at("TOKEN"), "secret");
  EXPECT_TRUE((*entries)[0].cached_tools[1].input_schema.is_null());

  // The command results carry the same records compact; read back they are the same records.
  const std::string compact = morvane::json::write_compact(*entries);
  // The first read went through the text reader; this one goes through the value reader, so
  // equality below also shows that the two build the same records.
  auto again = morvane::json::read_value<std::vector<McpServerEntry>>(tree(compact));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *entries);

  // The configurations must also survive on their own, as a plain list without cached tools or
  // profile flags around them. The pair covers both transports and both values of each flag.
  std::vector<McpServerConfig> configs{(*entries)[0].config, (*entries)[1].config};
  auto exported = morvane::json::read_value<std::vector<McpServerConfig>>(tree(morvane::json::write_compact(configs)));
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  EXPECT_EQ(*exported, configs);
}

} // namespace
