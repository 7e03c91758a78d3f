// Fuzz target: arbitrary bytes as a tool call's argument text, through the repair and the typed reading.
// Checked properties: nothing crashes or throws; a text the repair returns parses, and is the input itself when
// the input parses (the rewrite leaves valid JSON as it is); reading a string holding JSON gives what reading its
// parsed tree (other than a string) gives; every failure starts with the model-facing prefix; every log line is valid
// UTF-8.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files/file_tool_args.hpp"
#include "logging/log.hpp"
#include "system/system_tool_args.hpp"
#include "tools/deserialize_args.hpp"
#include "tools/repair_json.hpp"
#include "json/parse.hpp"

namespace {

namespace tool_executor = morvane::commands::tool_executor;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool valid_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Formats every line, so the formatting runs too, and checks it.
class CheckingSink : public morvane::logger::Sink {
public:
  bool enabled(morvane::logger::Level, std::string_view) const override { return true; }
  void log(const morvane::logger::Record& record) override {
    if (!valid_utf8(record.message))
      broken("log line is not UTF-8", record.message);
  }
  void flush() override {}
};

const bool sink_set = [] {
  morvane::logger::set_sink(std::make_unique<CheckingSink>());
  morvane::logger::set_max_level(morvane::logger::Level::Info);
  return true;
}();

template <class T> void check_record(std::string_view text, const morvane::Result<nlohmann::json>& tree) {
  constexpr std::string_view prefix = "Invalid arguments for tool 'fuzz': ";
  const auto from_string = tool_executor::deserialize_args<T>(nlohmann::json(std::string(text)), "fuzz");
  if (!from_string) {
    if (!from_string.error().message.starts_with(prefix))
      broken("failure without the prefix", from_string.error().message);
    if (!valid_utf8(from_string.error().message))
      broken("failure is not UTF-8", from_string.error().message);
  }
  // A tree that is itself a string would be unwrapped once more when read directly.
  if (!tree || tree->is_string())
    return;
  const auto from_tree = tool_executor::deserialize_args<T>(*tree, "fuzz");
  if (from_tree.has_value() != from_string.has_value())
    broken("string and tree forms disagree", text);
  if (!from_tree && from_tree.error().message != from_string.error().message)
    broken("string and tree forms fail differently", from_tree.error().message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = morvane::json::parse(text);

  const std::optional<std::string> repaired = tool_executor::repair_json(text);
  if (tree) {
    if (!repaired || *repaired != text)
      broken("valid text not returned as given", text);
    if (tool_executor::detail::rewrite_json(text) != text)
      broken("rewrite changes valid text", text);
  } else if (repaired) {
    const auto again = morvane::json::parse(*repaired);
    if (!again)
      broken("returned text does not parse", again.error().message);
  }

  check_record<morvane::commands::filesystem::ReadFileArgs>(text, tree);
  check_record<morvane::commands::filesystem::BulkPatchArgs>(text, tree);
  check_record<morvane::commands::system::HttpRequestArgs>(text, tree);
  return 0;
}
