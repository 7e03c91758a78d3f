// Fuzz target: arbitrary bytes through parse(), the writers and the record engine on both paths.
// Checked properties: nothing crashes or throws; a parsed tree written compact or pretty parses back equal; a
// record read from text reads the same from the parsed tree; a written record reads back and writes the same;
// every text failure carries a place inside the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/thinking.hpp"
#include "json/write.hpp"

namespace {

using morvane::json::field;

enum class Color { Red, Green, Blue };
constexpr auto json_enum(Color) {
  return morvane::json::enum_table<Color>({{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}});
}

enum class Media { Png, Other };
// The last argument is the fallback for unknown names. Such a name is written back as "Other",
// which is itself in the table, so the second reading gives the same value.
constexpr auto json_enum(Media) {
  return morvane::json::enum_table<Media>({{"image/png", Media::Png}, {"Other", Media::Other}}, Media::Other);
}

struct Point {
  std::int32_t x = 0;
  std::optional<std::int64_t> y;
  bool flag = false;
  static constexpr std::string_view json_name = "Point";
  static auto json_fields() {
    return std::tuple{field("x", &Point::x), field("y", &Point::y), field("flag", &Point::flag).defaulted()};
  }
  // Lets an array stop early when the remaining fields are optional or defaulted: [5] reads as x
  // 5, no y and flag false.
  static constexpr bool json_short_array_defaults = true;
};

struct Text {
  std::optional<std::string> text;
  std::optional<Media> mime;
  static constexpr std::string_view json_name = "Part::Text";
  static auto json_fields() { return std::tuple{field("text", &Text::text), field("mime", &Text::mime)}; }
};
struct Shape {
  std::vector<Point> points;
  // An absent key gives 3, not the member's initial 0, so a reader that skipped the default would
  // show in the output.
  std::uint8_t sides = 0;
  static constexpr std::string_view json_name = "Part::Shape";
  static auto json_fields() {
    return std::tuple{field("points", &Shape::points), field("sides", &Shape::sides).defaulted(3)};
  }
};
// Holds nothing: an unknown type loses its other entries on reading and is written with only its
// tag.
struct OtherPart {};
struct Part : std::variant<Text, Shape, OtherPart> {
  using variant::variant;
  static constexpr std::string_view json_name = "Part";
  static constexpr std::string_view json_tag = "type";
  // Tags match the variant's alternatives by position, so both lists must change together.
  static constexpr std::array<std::string_view, 3> json_tags{"text", "shape", "Other"};
  static constexpr bool json_catch_all = true;
};

struct Wrapped {
  Part part;
  std::optional<Part> maybe;
  static constexpr std::string_view json_name = "Event::Wrapped";
  static auto json_fields() { return std::tuple{field("part", &Wrapped::part), field("maybe", &Wrapped::maybe)}; }
};
struct Plain {
  std::string id;
  static constexpr std::string_view json_name = "Event::Plain";
  static auto json_fields() { return std::tuple{field("id", &Plain::id)}; }
};
// Has no catch-all, unlike Part, so an unknown kind is a failure and that path is reached too.
struct Event : std::variant<Wrapped, Plain> {
  using variant::variant;
  static constexpr std::string_view json_name = "Event";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 2> json_tags{"wrapped", "plain"};
};

// Mixes the field options in one object: an alias, a key left out when absent, defaults, nested
// records and a free JSON value.
struct Record {
  std::string name;
  std::optional<std::uint32_t> count;
  std::uint64_t size = 0;
  double ratio = 0;
  float scale = 0;
  Color color = Color::Red;
  morvane::json::ThinkingLevel level = morvane::json::ThinkingLevel::Default;
  std::vector<Point> points;
  std::map<std::string, std::vector<std::string>> tags;
  std::optional<Event> event;
  nlohmann::json any;

  static constexpr std::string_view json_name = "Record";
  static auto json_fields() {
    return std::tuple{field("name", &Record::name).alias("n"),
                      field("count", &Record::count).skip_if_absent(),
                      field("size", &Record::size).usize().defaulted(),
                      field("ratio", &Record::ratio).defaulted(),
                      field("scale", &Record::scale).defaulted(),
                      field("color", &Record::color).defaulted(),
                      field("level", &Record::level).defaulted(),
                      field("points", &Record::points).defaulted(),
                      field("tags", &Record::tags).defaulted(),
                      field("event", &Record::event),
                      field("any", &Record::any).defaulted()};
  }
};

struct WithRest {
  std::string id;
  std::optional<std::string> parent;
  // Takes the keys that no field claims. The map sorts them, so the written form does not depend
  // on their order in the input.
  std::map<std::string, nlohmann::json> rest;
  static constexpr std::string_view json_name = "WithRest";
  static auto json_fields() {
    return std::tuple{field("id", &WithRest::id), field("parent", &WithRest::parent).alias("parent_id"),
                      morvane::json::remainder(&WithRest::rest)};
  }
};

// Aborting makes the fuzzer report the input as a crash. The length is passed to printf because a
// view need not end in a null byte.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool ends_with_place(const std::string& message) {
  const auto at = message.rfind(" at line ");
  unsigned long line = 0;
  unsigned long column = 0;
  int consumed = 0;
  return at != std::string::npos &&
         std::sscanf(message.c_str() + at, " at line %lu column %lu%n", &line, &column, &consumed) == 2 &&
         at + static_cast<std::size_t>(consumed) == message.size();
}

void check_place(std::string_view text, const std::string& message) {
  // The last occurrence is taken because a message can quote input that contains the same words.
  const auto at = message.rfind(" at line ");
  if (at == std::string::npos)
    broken("failure without place", message);
  unsigned long line = 0;
  unsigned long column = 0;
  if (std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) != 2 || line == 0)
    broken("malformed place", message);
  if (column > text.size())
    broken("place beyond the text", message);
}

template <class T> void check_record(std::string_view text, const morvane::Result<nlohmann::json>& tree) {
  const auto from_text = morvane::json::read_text<T>(text);
  if (!from_text) {
    check_place(text, from_text.error().message);
  } else {
    // The record types define no operator==, so their compact forms are compared instead.
    const std::string written = morvane::json::write_compact(*from_text);
    // The tree may be missing although the text was read, since skipped values are checked only
    // for syntax. The check runs one way: a repeated field fails from text, while the tree keeps
    // its last value and may read well.
    if (tree) {
      const auto from_tree = morvane::json::read_value<T>(*tree);
      if (!from_tree)
        broken("read from text but not from the tree", from_tree.error().message);
      if (morvane::json::write_compact(*from_tree) != written)
        broken("text and tree read differently", written);
    }
    const auto again = morvane::json::read_text<T>(morvane::json::write_pretty(*from_text));
    if (!again)
      broken("written record does not read back", again.error().message);
    if (morvane::json::write_compact(*again) != written)
      broken("written record reads back differently", written);
  }
  // Also covers inputs that failed from text. A tree has no positions, so its failures must not
  // end in one.
  if (tree) {
    const auto from_tree = morvane::json::read_value<T>(*tree);
    if (!from_tree && ends_with_place(from_tree.error().message))
      broken("tree failure with a place", from_tree.error().message);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = morvane::json::parse(text);
  if (tree) {
    // Both layouts must parse back to an equal tree, so whitespace and escaping are exercised in
    // each.
    for (const std::string& written : {morvane::json::write_compact(*tree), morvane::json::write_pretty(*tree)}) {
      const auto again = morvane::json::parse(written);
      if (!again)
        broken("written tree does not parse", again.error().message);
      if (*again != *tree)
        broken("written tree parses differently", written);
    }
  } else {
    check_place(text, tree.error().message);
  }
  // The four roots start the engine differently: a plain record, a record with a remainder, a list
  // of tagged variants and a map of them.
  check_record<Record>(text, tree);
  check_record<WithRest>(text, tree);
  check_record<std::vector<Event>>(text, tree);
  check_record<std::map<std::string, Part>>(text, tree);
  return 0;
}
