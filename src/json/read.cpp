// The scalar kinds of the record engine, from a value tree and from text.

#include "json/read.hpp"

#include <algorithm>
#include <cmath>

namespace morvane::json::detail {

namespace {

// An f32 field is read as a double and then narrowed. A double rounds to a finite float below FLT_MAX plus half
// its last step; at and beyond that it would become infinite, which the writer can only write as null and no f32
// reads back, so it fails here. Between FLT_MAX and that bound the narrowing itself is undefined: clamped first.
bool narrow_for(std::string_view name, double& value) {
  // The name alone selects the check: callers pass "f32" for four-byte fields, and a value under
  // another name goes through unchanged.
  if (name != "f32")
    return true;
  // FLT_MAX is 0x1.fffffep127 and its last step is 2^104, so this is FLT_MAX plus 2^103. 1e39
  // fails, while 3.4028235e38 lies just under the bound and is clamped to FLT_MAX.
  constexpr double limit = 0x1.ffffffp127;
  // Negated rather than written with >=, so that NaN, which compares false with everything, fails
  // as well.
  if (!(std::abs(value) < limit))
    return false;
  constexpr double largest = std::numeric_limits<float>::max();
  value = std::clamp(value, -largest, largest);
  return true;
}

constexpr std::string_view kOutOfRange = "number out of range";

// For a value of the wrong kind, such as "invalid type: null, expected a string".
std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  return text;
}

// For a value of an accepted kind whose content is not allowed, such as "invalid value: map,
// expected map with a single key".
std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string text = "invalid value: ";
  text += found;
  text += ", expected ";
  text += expected;
  return text;
}

std::string unknown_variant_text(std::string_view name, const std::string_view* names, std::size_t count) {
  return "unknown variant `" + std::string(name) + "`, expected " + variant_list(names, count);
}

// Compares whole names byte for byte, in table order; if a name were listed twice, the first index
// would win.
int find_name(std::string_view name, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == name)
      return static_cast<int>(i);
  return -1;
}

// Integers of a value tree: a non-negative signed integer counts as unsigned, as the text reader classifies it.
bool tree_integer(const nlohmann::json& v, Number& out) {
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // one above the int64 maximum would turn negative when read as signed.
  if (v.is_number_unsigned()) {
    out.kind = Number::U64;
    out.u = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) {
      out.kind = Number::U64;
      out.u = static_cast<std::uint64_t>(i);
    } else {
      out.kind = Number::I64;
      out.i = i;
    }
    return true;
  }
  return false;
}

// What a numeric kind does with a number, shared by both sources; answers the failure text or "".
std::string check_unsigned(const Number& n, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  // With max 255, 255 is stored, 256 and -1 are invalid values, and 1.0 is an invalid type,
  // because a floating point number is refused even when it is whole. `out` is written only on
  // success.
  switch (n.kind) {
  case Number::U64:
    if (n.u > max)
      return invalid_value_text(describe_number(n), name);
    out = n.u;
    return {};
  case Number::I64:
    // The sign is tested before the cast below: -1 cast to unsigned is 2^64-1, which would pass
    // when max is the full 64-bit range.
    if (n.i < 0)
      return invalid_value_text(describe_number(n), name);
    if (static_cast<std::uint64_t>(n.i) > max)
      return invalid_value_text(describe_number(n), name);
    out = static_cast<std::uint64_t>(n.i);
    return {};
  case Number::F64:
    break;
  }
  return invalid_type_text(describe_number(n), name);
}

std::string check_signed(const Number& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view name) {
  switch (n.kind) {
  case Number::U64:
    // Compared as unsigned, before narrowing: 2^63 cast first would become negative and could slip
    // under max. This needs max to be non-negative, as it is for the limits of a signed type.
    if (n.u > static_cast<std::uint64_t>(max))
      return invalid_value_text(describe_number(n), name);
    out = static_cast<std::int64_t>(n.u);
    return {};
  case Number::I64:
    if (n.i < min || n.i > max)
      return invalid_value_text(describe_number(n), name);
    out = n.i;
    return {};
  case Number::F64:
    break;
  }
  return invalid_type_text(describe_number(n), name);
}

// Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes 9007199254740992.
// That is accepted, not reported as a failure.
double number_as_double(const Number& n) {
  switch (n.kind) {
  case Number::U64:
    return static_cast<double>(n.u);
  case Number::I64:
    return static_cast<double>(n.i);
  case Number::F64:
    break;
  }
  return n.f;
}

// A number at the current place of the text; false after a failure (the wrong kind of value included).
bool text_number(TextReader& r, Number& n, std::string_view expected) {
  const int p = r.skip_ws();
  if (p < 0)
    return r.peek_error("EOF while parsing a value");
  // The minus sign is taken here and its meaning passed on as false; a leading digit is left in
  // place for parse_number() to read itself.
  if (p == '-') {
    r.eat();
    return r.parse_number(false, n);
  }
  if (p >= '0' && p <= '9')
    return r.parse_number(true, n);
  return r.invalid_type(expected);
}

// For a value that was read but then refused. The place is fixed at once, so enclosing lists and
// maps, which check has_position(), keep it instead of setting their own. Returns false so that
// callers can return it directly.
bool text_data_failure(TextReader& r, std::string text) {
  r.data_error(std::move(text));
  r.fix_position();
  return false;
}

// A string at the current place, or the invalid-type failure naming `expected`.
bool text_str(TextReader& r, std::string_view& out, std::string_view expected) {
  const int p = r.skip_ws();
  if (p < 0)
    return r.peek_error("EOF while parsing a value");
  if (p != '"')
    return r.invalid_type(expected);
  r.eat();
  // Callers copy the view or look it up before reading further, so none of them keeps it past the
  // next read.
  return r.parse_str(out);
}

} // namespace

// Gives "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" from three on. `names`
// is not touched when the count is 0.
std::string variant_list(const std::string_view* names, std::size_t count) {
  if (count == 0)
    return "there are no variants";
  if (count == 1)
    return "`" + std::string(names[0]) + "`";
  if (count == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ", ";
    text += "`";
    text += names[i];
    text += "`";
  }
  return text;
}

// Only a count of 1 takes the singular; 0 gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::boolean:
    return value.get<bool>() ? "boolean `true`" : "boolean `false`";
  case nlohmann::json::value_t::number_unsigned:
  case nlohmann::json::value_t::number_integer: {
    Number n;
    // The result needs no check, since both cases are integers. Going through Number makes a 5
    // stored as signed read the same in a message as a 5 stored as unsigned.
    tree_integer(value, n);
    return describe_number(n);
  }
  case nlohmann::json::value_t::number_float:
    return describe_float(value.get<double>());
  case nlohmann::json::value_t::string:
    return describe_string(value.get_ref<const std::string&>());
  case nlohmann::json::value_t::array:
    return "sequence";
  case nlohmann::json::value_t::object:
    return "map";
  default:
    // Binary values end up here; JSON text has no such kind, but a tree built in code can hold
    // one.
    return "byte array";
  }
}

bool tree_invalid_type(TreeReader& r, const nlohmann::json& value, std::string_view expected) {
  return r.fail(invalid_type_text(describe_value(value), expected));
}

// --- value tree ----------------------------------------------------------------------------------------------

bool tree_string(TreeReader& r, const nlohmann::json& v, std::string& out) {
  if (!v.is_string())
    return tree_invalid_type(r, v, "a string");
  // The type is checked first, so a refused value is still whole when its failure text describes
  // it. After a taking read the node remains a string, but its content must not be relied on.
  if (r.take)
    out = std::move(taken(v).get_ref<std::string&>());
  else
    out = v.get_ref<const std::string&>();
  return true;
}

bool tree_bool(TreeReader& r, const nlohmann::json& v, bool& out) {
  if (!v.is_boolean())
    return tree_invalid_type(r, v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool tree_unsigned(TreeReader& r, const nlohmann::json& v, std::uint64_t& out, std::uint64_t max,
                   std::string_view name) {
  Number n;
  // Integers and floats both reach the shared check, so that a float gets the number's own
  // description in its failure; other kinds fail right here.
  if (!tree_integer(v, n)) {
    if (!v.is_number_float())
      return tree_invalid_type(r, v, name);
    n.kind = Number::F64;
    n.f = v.get<double>();
  }
  // An empty text means success, and `out` then already holds the value.
  std::string failure = check_unsigned(n, out, max, name);
  return failure.empty() ? true : r.fail(std::move(failure));
}

bool tree_signed(TreeReader& r, const nlohmann::json& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                 std::string_view name) {
  Number n;
  if (!tree_integer(v, n)) {
    if (!v.is_number_float())
      return tree_invalid_type(r, v, name);
    n.kind = Number::F64;
    n.f = v.get<double>();
  }
  std::string failure = check_signed(n, out, min, max, name);
  return failure.empty() ? true : r.fail(std::move(failure));
}

bool tree_double(TreeReader& r, const nlohmann::json& v, double& out, std::string_view name) {
  // Integers are accepted too and converted, so 3 reads as 3.0.
  if (!v.is_number())
    return tree_invalid_type(r, v, name);
  // Written before the range check, so after a failure `out` may hold the refused value.
  out = v.get<double>();
  return narrow_for(name, out) ? true : r.fail(std::string(kOutOfRange));
}

bool tree_thinking_level(TreeReader& r, const nlohmann::json& v, ThinkingLevel& out) {
  if (!v.is_string())
    return tree_invalid_type(r, v, "a string");
  // Only a non-string fails. An unfamiliar name raises no failure here; thinking_level_from()
  // decides what it becomes.
  out = thinking_level_from(v.get_ref<const std::string&>());
  return true;
}

bool tree_thinking_summaries(TreeReader& r, const nlohmann::json& v, ThinkingSummaries& out) {
  if (!v.is_string())
    return tree_invalid_type(r, v, "a string");
  out = thinking_summaries_from(v.get_ref<const std::string&>());
  return true;
}

int tree_tag(TreeReader& r, const nlohmann::json& tag, const std::string_view* names, std::size_t count,
             bool catch_all) {
  if (tag.is_string()) {
    const auto& text = tag.get_ref<const std::string&>();
    const int index = find_name(text, names, count);
    if (index >= 0)
      return index;
    // The catch-all is the last name by position: with three names an unknown tag gives index 2. A
    // tagged type that has one must therefore list it last.
    if (catch_all)
      return static_cast<int>(count) - 1;
    r.fail(unknown_variant_text(text, names, count));
    return -1;
  }
  // A tag is a name, at the top level and nested alike: a number never picks a variant by its index.
  tree_invalid_type(r, tag, "variant identifier");
  return -1;
}

int tree_enum(TreeReader& r, const nlohmann::json& v, const std::string_view* names, std::size_t count, int catch_all) {
  auto lookup = [&](const std::string& name) {
    const int index = find_name(name, names, count);
    if (index >= 0)
      return index;
    // Here the catch-all is an index of its own, and a negative value means there is none, unlike
    // the flag tree_tag() takes.
    if (catch_all >= 0)
      return catch_all;
    r.fail(unknown_variant_text(name, names, count));
    return -1;
  };
  if (v.is_string())
    return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The object form is {"variant": null}: both an empty object and one with two keys are refused
    // before any name is looked up.
    if (v.size() != 1) {
      r.fail(invalid_value_text("map", "map with a single key"));
      return -1;
    }
    const auto entry = v.items().begin();
    // The name is judged before the value, so an unknown name paired with a non-null value is
    // reported as an unknown variant. A catch-all name still needs null beside it.
    const int index = lookup(entry.key());
    if (index < 0)
      return -1;
    if (!entry.value().is_null()) {
      tree_invalid_type(r, entry.value(), "unit");
      return -1;
    }
    return index;
  }
  tree_invalid_type(r, v, "string or map");
  return -1;
}

// --- text --------------------------------------------------------------------------------------------------------

bool text_string(TextReader& r, std::string& out) {
  std::string_view s;
  if (!text_str(r, s, "a string"))
    return false;
  out.assign(s);
  return true;
}

bool text_bool(TextReader& r, bool& out) {
  const int p = r.skip_ws();
  if (p < 0)
    return r.peek_error("EOF while parsing a value");
  if (p == 't') {
    // The first letter is taken here, so only the rest of the word is left to match. `out` is set
    // before that match and means nothing if it fails.
    r.eat();
    out = true;
    return r.parse_ident("rue");
  }
  if (p == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return r.invalid_type("a boolean");
}

bool text_unsigned(TextReader& r, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  Number n;
  if (!text_number(r, n, name))
    return false;
  // The same check as for a tree, so the limits and wording agree; only the failure differs, as it
  // gets a place in the text.
  std::string failure = check_unsigned(n, out, max, name);
  return failure.empty() ? true : text_data_failure(r, std::move(failure));
}

bool text_signed(TextReader& r, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name) {
  Number n;
  if (!text_number(r, n, name))
    return false;
  std::string failure = check_signed(n, out, min, max, name);
  return failure.empty() ? true : text_data_failure(r, std::move(failure));
}

bool text_double(TextReader& r, double& out, std::string_view name) {
  Number n;
  if (!text_number(r, n, name))
    return false;
  // Whole numbers are accepted as in tree_double(), so `3` fills a floating point field with 3.0.
  out = number_as_double(n);
  return narrow_for(name, out) ? true : text_data_failure(r, std::string(kOutOfRange));
}

bool text_thinking_level(TextReader& r, ThinkingLevel& out) {
  std::string_view s;
  if (!text_str(r, s, "a string"))
    return false;
  out = thinking_level_from(s);
  return true;
}

bool text_thinking_summaries(TextReader& r, ThinkingSummaries& out) {
  std::string_view s;
  if (!text_str(r, s, "a string"))
    return false;
  out = thinking_summaries_from(s);
  return true;
}

int text_enum(TextReader& r, const std::string_view* names, std::size_t count, int catch_all) {
  auto lookup = [&](std::string_view name) {
    const int index = find_name(name, names, count);
    if (index >= 0)
      return index;
    if (catch_all >= 0)
      return catch_all;
    // Fixes the place itself, so callers of the lookup only have to pass the -1 on.
    text_data_failure(r, unknown_variant_text(name, names, count));
    return -1;
  };
  const int p = r.skip_ws();
  if (p == '"') {
    r.eat();
    std::string_view name;
    if (!r.parse_str(name))
      return -1;
    return lookup(name);
  }
  if (p == '{') {
    // The one-entry object form {"variant": null}.
    if (!r.enter())
      return -1;
    r.eat();
    std::string_view name;
    // An empty object fails here too, because its closing brace is not the quote that starts a
    // name.
    if (!text_str(r, name, "variant identifier"))
      return -1;
    const int index = lookup(name);
    // The lookup comes first, so an unknown name is reported even if the colon after it is
    // missing.
    if (index < 0 || !r.map_colon())
      return -1;
    const int q = r.skip_ws();
    if (q < 0) {
      r.peek_error("EOF while parsing a value");
      return -1;
    }
    if (q != 'n') {
      r.invalid_type("unit");
      return -1;
    }
    r.eat();
    if (!r.parse_ident("ull"))
      return -1;
    r.leave();
    // Only the closing brace may follow the null. In {"a": null, "b": null} the comma is found
    // here and fails with "expected value".
    const int close = r.skip_ws();
    if (close == '}') {
      r.eat();
      return index;
    }
    if (close >= 0)
      r.error("expected value");
    else
      r.error("EOF while parsing an object");
    return -1;
  }
  if (p >= 0)
    r.peek_error("expected value");
  else
    r.peek_error("EOF while parsing a value");
  return -1;
}

int text_tag_value(TextReader& r, const std::string_view* names, std::size_t count, bool catch_all) {
  // Among the entries of a tagged variant, the tag is parsed into a small tree and judged by
  // tree_tag(). The failure is not given a place, since text_tagged() drops the place of anything
  // that fails in that pass.
  if (r.content_mode) {
    nlohmann::json tag;
    if (!r.parse_any(tag))
      return -1;
    TreeReader tree;
    tree.content_mode = true;
    const int index = tree_tag(tree, tag, names, count, catch_all);
    if (index < 0)
      r.data_error(std::move(tree.error));
    return index;
  }
  std::string_view name;
  if (!text_str(r, name, "variant identifier"))
    return -1;
  const int index = find_name(name, names, count);
  if (index >= 0)
    return index;
  if (catch_all)
    return static_cast<int>(count) - 1;
  // Outside such entries the place is fixed straight after the tag, so the message points at it
  // and not at the end of the object.
  text_data_failure(r, unknown_variant_text(name, names, count));
  return -1;
}

int text_open_record(TextReader& r, std::string_view expected, bool allow_array) {
  const int p = r.skip_ws();
  if (p < 0) {
    r.peek_error("EOF while parsing a value");
    return 0;
  }
  // An array where none is allowed falls through to the invalid-type failure below, just as a
  // scalar does.
  if (p == '{' || (p == '[' && allow_array)) {
    // enter() comes before the bracket is taken, and its failure is passed on as 0. On success it
    // stays open: the matching leave() is up to the caller, once the entries are read.
    if (!r.enter())
      return 0;
    r.eat();
    return p == '[' ? 1 : 2;
  }
  r.invalid_type(expected);
  return 0;
}

} // namespace morvane::json::detail
