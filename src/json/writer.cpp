/*
 * Turns value trees, ready-made JSON text and single scalars into JSON text appended to a string
 * the caller owns. A tree is walked recursively, and each node calls the same small Writer steps a
 * caller can use by hand: open a container, announce each member with key or element, write its
 * value, close. The stack of open containers is the shared state behind commas and indentation, so
 * every begin needs its matching end. JSON text takes a streaming copy first and falls back to a
 * parsed tree only when that copy gives up. The last function converts a sorted tree into an
 * insertion-ordered one.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace morvane::json {

namespace detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of `word` needs more than a copy: a control character, '"', '\\' or a byte past
// ASCII (which is checked as UTF-8). Each test is exact for "some byte is ...": a borrow only starts at a byte
// that matches.
constexpr bool needs_care(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The xor at the call turns a byte equal to the sought character into zero, which is what this
  // test finds.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // For a byte 0x1F, 0x1F - 0x20 wraps to 0xFF and ~0x1F is 0xE0, so the high bit survives; for
  // 0x20 the difference is 0 and nothing is left. A borrow may also mark a neighbouring byte,
  // which is harmless because only zero or nonzero is used.
  return ((word - kOnes * 0x20) & ~word & kHighs) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
         (word & kHighs);
}

// One template serves both tree types, which share the same type enumeration; member order is
// whatever the tree's own iteration gives. Binary and discarded values have no JSON form and
// become null.
template <class Json> void write_tree(Writer& w, const Json& tree) {
  switch (tree.type()) {
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded:
  case nlohmann::json::value_t::binary:
    w.null();
    return;
  case nlohmann::json::value_t::boolean:
    w.boolean(tree.template get<bool>());
    return;
  case nlohmann::json::value_t::number_unsigned:
    w.u64(tree.template get<std::uint64_t>());
    return;
  case nlohmann::json::value_t::number_integer:
    w.i64(tree.template get<std::int64_t>());
    return;
  case nlohmann::json::value_t::number_float:
    w.f64(tree.template get<double>());
    return;
  case nlohmann::json::value_t::string:
    w.string(tree.template get_ref<const std::string&>());
    return;
  case nlohmann::json::value_t::array:
    w.begin_array();
    for (const auto& element : tree) {
      w.element();
      write_tree(w, element);
    }
    w.end_array();
    return;
  case nlohmann::json::value_t::object:
    w.begin_object();
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      w.key(it.key());
      write_tree(w, it.value());
    }
    w.end_object();
    return;
  }
}

// Writes the value at the reader's place as `write_tree` writes the tree the reader would make of it, or answers
// false where that tree would differ from the text's order: an object whose keys do not strictly ascend (the tree
// sorts them and keeps the last of a repeated key). The text has been read whole before, so nothing else fails.
bool copy_value(TextReader& r, Writer& w) {
  // The byte is only looked at here, so each branch eats it before reading the rest of the value.
  switch (r.skip_ws()) {
  case 'n':
    r.eat();
    r.parse_ident("ull");
    w.null();
    return true;
  case 't':
    r.eat();
    r.parse_ident("rue");
    w.boolean(true);
    return true;
  case 'f':
    r.eat();
    r.parse_ident("alse");
    w.boolean(false);
    return true;
  case '"': {
    r.eat();
    std::string_view text;
    if (!r.parse_str(text))
      return false;
    w.string(text);
    return true;
  }
  case '[': {
    r.eat();
    w.begin_array();
    bool first = true;
    // A step of zero ends the array and a negative one is a failure. A false return can leave a
    // comma and open containers behind in the writer; value_text removes them.
    for (int step; (step = r.seq_next(first)) != 0;) {
      w.element();
      if (step < 0 || !copy_value(r, w))
        return false;
    }
    w.end_array();
    return r.end_seq();
  }
  case '{': {
    r.eat();
    w.begin_object();
    bool first = true;
    bool any = false;
    std::string previous;
    std::string_view key;
    for (int step; (step = r.map_next_key(first, key)) != 0;) {
      // Keys "a", "b" pass, while "b", "a" or "a", "a" stop the copy. The `any` flag lets an empty
      // first key through, which would otherwise compare equal to the empty `previous`.
      if (step < 0 || (any && key <= previous))
        return false;
      any = true;
      // The key's view lasts until the next string is read.
      previous.assign(key);
      w.key(previous);
      if (!r.map_colon() || !copy_value(r, w))
        return false;
    }
    w.end_object();
    return r.end_map();
  }
  default: {
    // The sign is eaten here and passed on as a flag, so parse_number starts at the first digit.
    const bool positive = r.peek() != '-';
    if (!positive)
      r.eat();
    Number n;
    if (!r.parse_number(positive, n))
      return false;
    if (n.kind == Number::U64)
      w.u64(n.u);
    else if (n.kind == Number::I64)
      w.i64(n.i);
    else
      w.f64(n.f);
    return true;
  }
  }
}

} // namespace

// Tries the direct copy first, which builds no tree, and remembers the output length and container
// depth so that a copy given up halfway can be undone.
void Writer::value_text(std::string_view text) {
  const std::size_t size = out_.size();
  const std::size_t depth = empty_.size();
  TextReader reader(text);
  if (copy_value(reader, *this))
    return;
  // Cutting both back is a full undo: the copy only appends, and it changes the comma state only
  // of containers it opened itself, so entries below `depth` are as they were.
  out_.resize(size);
  empty_.resize(depth);
  nlohmann::json tree;
  // The first reader stopped somewhere inside the text, so the second pass needs a new one from
  // the start. Text that does not parse becomes null, which keeps the surrounding document valid.
  TextReader again(text);
  if (again.parse_any(tree))
    value(tree);
  else
    null();
}

void Writer::u64(std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::i64(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::f64(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  out_ += format_f64(value);
}

void Writer::f32(float value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  // The value is formatted as a float, not widened to f64: 0.1f as a double would need
  // 0.10000000149011612 to read back the same.
  out_ += format_f32(value);
}

// Copies unchanged stretches in bulk and breaks them only for an escape or a replacement. `text`
// must not point into the output string, since appending may move that buffer.
void Writer::string(std::string_view text) {
  out_.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  auto p = begin;
  const auto end = p + text.size();
  // Bytes from `run` up to `p` are accepted but not yet copied; each flush must be followed by
  // moving `run` past the byte or bytes replaced, or they would be written twice.
  const unsigned char* run = p;
  auto flush = [&] { out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    // Plain text, the bulk of most strings, sixteen bytes at a time where the processor compares them at once
    // (a byte below 0x20 or past ASCII is below 0x20 as a signed byte), then eight at a time.
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i care = _mm_or_si128(
          _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
      // `p` stays at the start of the block, so the eight-byte loop can still pass its first half
      // before the single-byte steps find the special byte.
      if (_mm_movemask_epi8(care) != 0)
        break;
      p += 16;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy permits any alignment, and byte order does not matter because the test asks only
      // whether some byte matches.
      std::memcpy(&word, p, 8);
      if (needs_care(word))
        break;
      p += 8;
    }
    if (p == end)
      break;
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const auto at = static_cast<std::size_t>(p - begin);
      // A valid multi-byte character joins the current run and is copied unescaped.
      if (const std::size_t n = utf8_char_length(text, at); n > 0) {
        p += n;
        continue;
      }
      flush();
      // These three bytes are U+FFFD in UTF-8; one replaces the whole invalid stretch that is then
      // skipped.
      out_ += "\xEF\xBF\xBD";
      p += utf8_invalid_length(text, at);
      run = p;
      continue;
    }
    flush();
    switch (c) {
    case '"':
      out_ += "\\\"";
      break;
    case '\\':
      out_ += "\\\\";
      break;
    case '\b':
      out_ += "\\b";
      break;
    case '\f':
      out_ += "\\f";
      break;
    case '\n':
      out_ += "\\n";
      break;
    case '\r':
      out_ += "\\r";
      break;
    case '\t':
      out_ += "\\t";
      break;
    default:
      out_ += "\\u00";
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xF]);
      break;
    }
    ++p;
    run = p;
  }
  flush();
  out_.push_back('"');
}

// Indentation follows the number of open containers, so the order of push, pop and newline
// matters: a member at depth one gets two spaces, and its closing bracket, written after the pop,
// gets none.
void Writer::newline() {
  out_.push_back('\n');
  out_.append(2 * empty_.size(), ' ');
}

void Writer::begin_object() {
  out_.push_back('{');
  empty_.push_back(true);
}

// Needs an open object, and exactly one value must follow. The first member clears the empty flag,
// so the comma comes before each later member and never trails.
void Writer::key(std::string_view name) {
  if (!empty_.back())
    out_.push_back(',');
  empty_.back() = false;
  if (pretty_)
    newline();
  string(name);
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object() {
  // Read before the pop, which discards it; an empty container closes on the same line, as {}.
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty)
    newline();
  out_.push_back('}');
}

void Writer::begin_array() {
  out_.push_back('[');
  empty_.push_back(true);
}

// Does for an array what key does for an object, and must be called before each value, or the
// comma is lost.
void Writer::element() {
  if (!empty_.back())
    out_.push_back(',');
  empty_.back() = false;
  if (pretty_)
    newline();
}

void Writer::end_array() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty)
    newline();
  out_.push_back(']');
}

void Writer::value(const nlohmann::json& tree) {
  write_tree(*this, tree);
}

void Writer::value(const nlohmann::ordered_json& tree) {
  write_tree(*this, tree);
}

} // namespace detail

namespace {

template <class Json> std::string write(const Json& value, bool pretty) {
  std::string out;
  detail::Writer writer(out, pretty);
  writer.value(value);
  return out;
}

} // namespace

std::string write_compact(const nlohmann::json& value) {
  return write(value, false);
}
std::string write_pretty(const nlohmann::json& value) {
  return write(value, true);
}
std::string write_compact(const nlohmann::ordered_json& value) {
  return write(value, false);
}
std::string write_pretty(const nlohmann::ordered_json& value) {
  return write(value, true);
}

} // namespace morvane::json

namespace morvane::json::detail {

// Rebuilds the tree recursively. Members arrive in the source's ascending key order and keep it,
// while keys added to the result later go at the end.
nlohmann::ordered_json ordered_tree(const nlohmann::json& value) {
  switch (value.type()) {
  case nlohmann::json::value_t::array: {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : value)
      array.push_back(ordered_tree(element));
    return array;
  }
  case nlohmann::json::value_t::object: {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      object[it.key()] = ordered_tree(it.value());
    return object;
  }
  case nlohmann::json::value_t::string:
    return value.get_ref<const std::string&>();
  case nlohmann::json::value_t::boolean:
    return value.get<bool>();
  case nlohmann::json::value_t::number_unsigned:
    return value.get<std::uint64_t>();
  case nlohmann::json::value_t::number_integer:
    return value.get<std::int64_t>();
  case nlohmann::json::value_t::number_float:
    return value.get<double>();
  default:
    // Null, binary and discarded values all end as null, as they do in write_tree.
    return nullptr;
  }
}

} // namespace morvane::json::detail
