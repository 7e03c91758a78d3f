/*
 * Reads JSON text through one forward cursor, cur_, and decodes it, builds a tree from it,
 * validates it or skips it. Callers look at the next byte, eat the opening quote, minus sign or
 * first letter, and then call the parser for the rest. Containers are stepped with seq_next or
 * map_next_key, with map_colon before each member's value, and end_seq or end_map takes the
 * closing bracket those steps leave unread. A failure stores its message and position in the
 * reader and returns false or -1; error_text later turns the position into a line and column.
 * Strings with escapes share scratch_, so a decoded view lasts only until the next such string.
 */
#include "json/text_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace morvane::json::detail {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

// Bytes that end a run of plain string content: the quote, the backslash and the control characters.
constexpr bool is_escape(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// Multiplying kOnes by a byte value repeats that byte in all eight lanes; kHighs selects the top
// bit of each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each of eight bytes (in memory order, lowest first) that ends a run of plain string content. A
// borrow only starts at a byte that matches, so a bit may be wrongly set only above a byte that matches: the lowest
// bit set is always exact.
constexpr std::uint64_t escape_bits(std::uint64_t word) {
  // Subtracting 1 sets the top bit of a zero byte, and the ~v term drops bytes whose top bit was
  // set already.
  auto zero_bits = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // The first term finds bytes below 0x20: 0x1F - 0x20 wraps to 0xFF and matches, while 0xC3 is
  // removed by ~word. The xor turns a quote or backslash into a zero byte for zero_bits to find.
  return ((word - kOnes * 0x20) & ~word & kHighs) | zero_bits(word ^ (kOnes * '"')) | zero_bits(word ^ (kOnes * '\\'));
}

// Where the run of plain string content from `p` ends: its first escape byte, or `end`. The bits of the bytes passed
// over are or-ed into `seen` (for the check of bytes past ASCII). Strings are read for every member of every object,
// so the text goes eight bytes at a time, a short string's end found in its first eight.
[[gnu::always_inline]] inline const char* plain_run_end(const char* p, const char* end, std::uint64_t& seen) {
  while (end - p >= 8) {
    std::uint64_t word;
    // memcpy allows a load from an unaligned address; the loop condition guarantees that eight
    // bytes remain.
    std::memcpy(&word, p, 8);
    if (const std::uint64_t bits = escape_bits(word)) {
      // The lowest lane has to be the first byte in memory, as in a little-endian load. If the
      // lowest set bit is bit 23, then 23 / 8 = 2 plain bytes come before the match.
      const int plain = std::countr_zero(bits) / 8;
      // Only the bytes before the match are recorded. For plain = 2 the mask is 0xFFFF; for plain
      // = 0 it is 0, and the shift never exceeds 56.
      seen |= word & ((std::uint64_t{1} << (8 * plain)) - 1);
      return p + plain;
    }
    seen |= word;
    p += 8;
  }
  // Handles the last seven bytes or fewer one at a time. They are all or-ed into the lowest lane
  // of `seen`, which is enough for a test against kHighs.
  while (p < end && !is_escape(static_cast<unsigned char>(*p))) {
    seen |= static_cast<unsigned char>(*p);
    ++p;
  }
  return p;
}

constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

// --- failures -------------------------------------------------------------------------------------------------

bool TextReader::error(std::string_view message) {
  // Used once the offending byte has been taken, so the current offset already counts it. The
  // false result lets callers write `return error(...)`.
  error_message_.assign(message);
  error_index_ = offset();
  return false;
}

bool TextReader::peek_error(std::string_view message) {
  error_message_.assign(message);
  // Used when the offending byte has only been peeked at: one is added so that the position counts
  // it, as error does for a byte already taken. At the end of the text there is no such byte,
  // hence the limit.
  error_index_ = std::min(static_cast<std::size_t>(end_ - begin_), offset() + 1);
  return false;
}

bool TextReader::data_error(std::string message) {
  error_message_ = std::move(message);
  // The place is left open so that a caller such as text_record can first move past the closing
  // bracket and then fix it.
  error_index_ = no_position;
  return false;
}

std::string TextReader::error_text() {
  // A message from data_error may still have no position, and the index is used as a length just
  // below.
  fix_position();
  const std::size_t index = error_index_;
  const std::string_view before(begin_, index);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  std::string text = error_message_;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(index - line_start);
  return text;
}

// --- literals and numbers -----------------------------------------------------------------------------------------

bool TextReader::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter, so `rest` is "ull", "rue" or "alse". What follows the
  // word is not checked here; the enclosing container or caller rejects it.
  for (const char expected : rest) {
    const int c = next();
    if (c < 0)
      return error(kEofValue);
    if (c != static_cast<unsigned char>(expected))
      return error("expected ident");
  }
  return true;
}

bool TextReader::parse_number(bool positive, Number& out) {
  // Points at the first digit, after any minus sign, because the sign arrives in `positive`.
  // parse_number_tail reads the whole number again from here.
  const char* start = cur_;
  const int first = next();
  if (first < 0)
    return error(kEofValue);
  std::uint64_t significand = 0;
  bool long_integer = false;
  if (first == '0') {
    // A leading zero must stand alone, so 01 fails at its second digit while 0, 0.5 and 0e1 go on.
    const int p = peek();
    if (p >= '0' && p <= '9')
      return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      if (!long_integer) {
        // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still
        // fits, giving the largest 64-bit value, while a 6 sets long_integer. The remaining digits
        // are then only passed over.
        if (significand > (UINT64_MAX - digit) / 10)
          long_integer = true;
        else
          significand = significand * 10 + digit;
      }
      ++cur_;
    }
  } else {
    return error(kInvalidNumber);
  }

  const int p = peek();
  // An integer too long for 64 bits takes the same path as a fraction or exponent and becomes a
  // floating point number.
  if (p == '.' || p == 'e' || p == 'E' || long_integer)
    return parse_number_tail(positive, start, out);

  if (positive) {
    out.kind = Number::U64;
    out.u = significand;
  } else if (significand > (std::uint64_t{1} << 63)) {
    // Below the smallest 64-bit integer: kept as a floating point number.
    out.kind = Number::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::I64;
    // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is given
    // directly.
    out.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
  }
  return true;
}

// The fraction and exponent of a number whose integer digits were read from `start`; the result is a
// floating point number rounded correctly from the whole text.
bool TextReader::parse_number_tail(bool positive, const char* start, Number& out) {
  if (peek() == '.') {
    eat();
    const char* digits = cur_;
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9')
      ++cur_;
    // At least one digit must follow the point. Running out of text is reported differently from
    // meeting a wrong byte.
    if (cur_ == digits)
      return peek() >= 0 ? peek_error(kInvalidNumber) : peek_error(kEofValue);
  }
  // Marks where the digits and point end, so that the zero test below does not look at the
  // exponent.
  const char* mantissa_end = cur_;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    const int c = next();
    if (c < 0)
      return error(kEofValue);
    if (c < '0' || c > '9')
      return error(kInvalidNumber);
    std::int64_t exp = c - '0';
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') {
      const int digit = *cur_ - '0';
      ++cur_;
      // exp is 64 bits wide and stays within INT32_MAX between rounds, so this product cannot
      // overflow.
      if (exp * 10 + digit > INT32_MAX) {
        // An exponent beyond 32 bits: zero for a zero significand or a negative exponent, else too large.
        const bool zero = std::all_of(start, mantissa_end, [](char ch) { return ch == '0' || ch == '.'; });
        // 1e99999999999 fails here, whereas 0e99999999999 and 1e-99999999999 both read as zero.
        // The other exponent digits still have to be passed over so that the cursor ends after the
        // number.
        if (!zero && positive_exp)
          return error("number out of range");
        while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9')
          ++cur_;
        out.kind = Number::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
  }

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(start, cur_, value, std::chars_format::general);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range; only the large end is a failure, the small end reads as zero.
    // The decimal exponent of the first significant digit tells them apart.
    long long int_digits = 0;
    long long digit_index = 0;
    long long first_significant = -1;
    const char* q = start;
    // Counts the integer digits and notes the index of the first nonzero digit; the index keeps
    // counting through the fraction below.
    for (; q < cur_ && *q >= '0' && *q <= '9'; ++q, ++int_digits, ++digit_index)
      if (first_significant < 0 && *q != '0')
        first_significant = digit_index;
    if (q < cur_ && *q == '.')
      for (++q; q < cur_ && *q >= '0' && *q <= '9'; ++q, ++digit_index)
        if (first_significant < 0 && *q != '0')
          first_significant = digit_index;
    long long exponent = 0;
    if (q < cur_ && (*q == 'e' || *q == 'E')) {
      ++q;
      const bool negative = *q == '-';
      if (*q == '+' || *q == '-')
        ++q;
      // The exponent was limited to 32 bits above, so this sum fits.
      for (; q < cur_; ++q)
        exponent = exponent * 10 + (*q - '0');
      if (negative)
        exponent = -exponent;
    }
    // For 1e400 this is 1 - 1 - 0 + 400 = 400, which is too large. For 0.001e-400 the first
    // significant digit has index 3, so it is 1 - 1 - 3 - 400 = -403 and the value reads as zero.
    // The sign alone decides, since out-of-range values lie far from exponent 0.
    if (first_significant >= 0 && int_digits - 1 - first_significant + exponent >= 0)
      return error("number out of range");
    value = 0.0;
  } else if (ec != std::errc()) {
    return error(kInvalidNumber);
  }
  out.kind = Number::F64;
  // The text given to from_chars had no sign, so it is applied here; a negative zero keeps its
  // sign.
  out.f = positive ? value : -value;
  return true;
}

// --- strings ----------------------------------------------------------------------------------------------------

bool TextReader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left the cursor jumps to the end, so the failure is placed at the
  // end of the text and not at a digit.
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return error(kEofString);
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(*cur_));
    // The byte is taken before it is judged, so the reported position includes the bad digit.
    ++cur_;
    if (v < 0)
      return error(kInvalidEscape);
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
    n = (n << 4) + static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

// Called after the backslash was taken; appends the decoded character to `out`, which parse_str
// passes as scratch_.
bool TextReader::parse_str_escape(std::string& out) {
  const int c = next();
  if (c < 0)
    return error(kEofString);
  switch (c) {
  case '"':
    out.push_back('"');
    return true;
  case '\\':
    out.push_back('\\');
    return true;
  case '/':
    out.push_back('/');
    return true;
  case 'b':
    out.push_back('\b');
    return true;
  case 'f':
    out.push_back('\f');
    return true;
  case 'n':
    out.push_back('\n');
    return true;
  case 'r':
    out.push_back('\r');
    return true;
  case 't':
    out.push_back('\t');
    return true;
  case 'u': {
    std::uint16_t n1 = 0;
    if (!decode_hex(n1))
      return false;
    // A low surrogate is valid only as the second half of a pair, so it cannot come first.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF)
      return error("lone leading surrogate in hex escape");
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      int p = peek();
      if (p < 0)
        return error(kEofString);
      eat();
      if (p != '\\')
        return error("unexpected end of hex escape");
      p = peek();
      if (p < 0)
        return error(kEofString);
      eat();
      if (p != 'u')
        return error("unexpected end of hex escape");
      std::uint16_t n2 = 0;
      if (!decode_hex(n2))
        return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF)
        return error("lone leading surrogate in hex escape");
      // Each half carries ten bits. For D83D and DE00 that is 0x3D << 10 | 0x200 = 0xF600, and
      // adding 0x10000 gives 0x1F600.
      append_utf8(out, ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (static_cast<std::uint32_t>(n2) - 0xDC00)) +
                           0x10000);
      return true;
    }
    append_utf8(out, n1);
    return true;
  }
  default:
    return error(kInvalidEscape);
  }
}

bool TextReader::parse_str(std::string_view& out) {
  // The opening quote has been taken already. `start` marks the beginning of the plain run not yet
  // copied to scratch_.
  const char* start = cur_;
  bool copied = false;
  // The bytes taken from the text, or-ed together: a string without any past ASCII cannot fail the UTF-8 check, since
  // what its escapes decode to is always valid.
  std::uint64_t seen = 0;
  for (;;) {
    cur_ = plain_run_end(cur_, end_, seen);
    if (cur_ == end_)
      return error(kEofString);
    const char c = *cur_;
    if (c == '"') {
      if (copied) {
        // Adds the run after the last escape. `out` then refers to scratch_, so callers copy it
        // before reading another string.
        scratch_.append(start, cur_);
        out = scratch_;
      } else {
        // Without escapes nothing is copied: the view points straight into the text.
        out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      // Checked after the closing quote is taken, so the failure is placed behind the string. The
      // check covers the whole decoded string, not single runs.
      if ((seen & kHighs) != 0 && !utf8_valid(out))
        return error("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // scratch_ is cleared only at the first escape, since later runs of the same string are
      // added to it.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, cur_);
      ++cur_;
      if (!parse_str_escape(scratch_))
        return false;
      // The next plain run begins after the whole escape, which may have been a surrogate pair of
      // twelve characters.
      start = cur_;
      continue;
    }
    ++cur_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextReader::ignore_escape() {
  const int c = next();
  if (c < 0)
    return error(kEofString);
  switch (c) {
  case '"':
  case '\\':
  case '/':
  case 'b':
  case 'f':
  case 'n':
  case 'r':
  case 't':
    return true;
  case 'u': {
    // A skipped string is not decoded, so its escapes are not checked beyond their four digits.
    std::uint16_t unused = 0;
    // The four digits must still be hexadecimal, but a lone surrogate passes here although
    // parse_str would refuse it.
    return decode_hex(unused);
  }
  default:
    return error(kInvalidEscape);
  }
}

// Finds the closing quote as parse_str does, but decodes nothing and leaves scratch_ alone, so a
// key view held by the caller survives the skip.
bool TextReader::ignore_str() {
  std::uint64_t seen = 0; // unused: a skipped string is not checked as UTF-8
  for (;;) {
    cur_ = plain_run_end(cur_, end_, seen);
    if (cur_ == end_)
      return error(kEofString);
    const char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c == '\\') {
      ++cur_;
      if (!ignore_escape())
        return false;
      continue;
    }
    // Unlike parse_str, the control character is not taken before failing.
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks a number's grammar without computing its value, so no size is out of range here. Despite
// the name it also takes a fraction and an exponent; the caller has eaten any minus sign.
bool TextReader::ignore_integer() {
  const int c = peek();
  if (c >= 0)
    eat();
  if (c == '0') {
    const int p = peek();
    if (p >= '0' && p <= '9')
      return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9')
      ++cur_;
  } else {
    return error(kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    const char* digits = cur_;
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9')
      ++cur_;
    // Unlike parse_number_tail, this gives the same message at the end of the text as for a wrong
    // byte.
    if (cur_ == digits)
      return peek_error(kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-')
      eat();
    const int d = peek();
    if (d >= 0)
      eat();
    // At the end of the text d is negative and therefore also fails this test.
    if (d < '0' || d > '9')
      return error(kInvalidNumber);
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9')
      ++cur_;
  }
  return true;
}

// Skipping keeps its own stack of open brackets instead of recursing, so it has no depth limit.
bool TextReader::ignore_value() {
  frames_.clear();
  // The innermost open bracket while a value is being read, or 0 at the top level. The brackets
  // around it are in frames_, outermost first.
  char enclosing = 0;
  for (;;) {
    const int p = skip_ws();
    if (p < 0)
      return peek_error(kEofValue);
    char frame = 0;
    switch (p) {
    case 'n':
      eat();
      if (!parse_ident("ull"))
        return false;
      break;
    case 't':
      eat();
      if (!parse_ident("rue"))
        return false;
      break;
    case 'f':
      eat();
      if (!parse_ident("alse"))
        return false;
      break;
    case '-':
      eat();
      if (!ignore_integer())
        return false;
      break;
    case '"':
      eat();
      if (!ignore_str())
        return false;
      break;
    case '[':
    case '{':
      // The bracket that was innermost is saved before the new one takes its place.
      if (enclosing)
        frames_.push_back(enclosing);
      enclosing = 0;
      eat();
      frame = static_cast<char>(p);
      break;
    default:
      if (p >= '0' && p <= '9') {
        if (!ignore_integer())
          return false;
        break;
      }
      return peek_error(kExpectedValue);
    }

    bool accept_comma;
    if (frame) {
      // Directly after an opening bracket a comma is not allowed, but the closing bracket is,
      // which covers empty containers.
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames_.empty()) {
      accept_comma = true;
      frame = frames_.back();
      frames_.pop_back();
    } else {
      // A scalar with nothing open around it was the whole value.
      return true;
    }

    // Runs after each value and closes as many containers as end here. In [1,[2]] the first
    // closing bracket brings back the outer one from frames_, and the second finds frames_ empty
    // and ends the skip.
    for (;;) {
      const int q = skip_ws();
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        if (frames_.empty())
          return true;
        frame = frames_.back();
        frames_.pop_back();
        // The container just closed was itself a value in its parent, so a comma may follow.
        accept_comma = true;
        continue;
      }
      if (q >= 0) {
        if (accept_comma)
          return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        // The first element or key comes next; it stays unread for the code that checks it.
        break;
      }
      return peek_error(frame == '[' ? kEofList : kEofObject);
    }

    // An object needs a key and a colon before the next value. After a comma a closing brace fails
    // here, which rules out a trailing comma.
    if (frame == '{') {
      const int k = skip_ws();
      if (k == '"')
        eat();
      else if (k >= 0)
        return peek_error("key must be a string");
      else
        return peek_error(kEofObject);
      if (!ignore_str())
        return false;
      const int colon = skip_ws();
      if (colon == ':')
        eat();
      else if (colon >= 0)
        return peek_error("expected `:`");
      else
        return peek_error(kEofObject);
    }
    // The container whose value is read next becomes the innermost one again.
    enclosing = frame;
  }
}

// --- whole values -------------------------------------------------------------------------------------------------

namespace {

// Reads one value with every check; with a target it also builds the tree.
template <bool Build> bool any_value(TextReader& r, nlohmann::json* out) {
  // With Build false `out` is null, and every use of it sits behind if constexpr.
  const int p = r.skip_ws();
  if (p < 0)
    return r.peek_error(kEofValue);
  switch (p) {
  case 'n':
    r.eat();
    if (!r.parse_ident("ull"))
      return false;
    if constexpr (Build)
      *out = nullptr;
    return true;
  case 't':
    r.eat();
    if (!r.parse_ident("rue"))
      return false;
    if constexpr (Build)
      *out = true;
    return true;
  case 'f':
    r.eat();
    if (!r.parse_ident("alse"))
      return false;
    if constexpr (Build)
      *out = false;
    return true;
  case '"': {
    r.eat();
    std::string_view s;
    if (!r.parse_str(s))
      return false;
    if constexpr (Build)
      *out = std::string(s);
    return true;
  }
  case '[': {
    // Nesting is entered before the bracket is eaten. As this function recurses, enter and leave
    // must stay paired; leave therefore runs after the loop on failure as well.
    if (!r.enter())
      return false;
    r.eat();
    if constexpr (Build)
      *out = nlohmann::json::array();
    bool first = true;
    bool ok = true;
    for (;;) {
      const int step = r.seq_next(first);
      if (step < 0) {
        ok = false;
        break;
      }
      if (step == 0)
        break;
      if constexpr (Build) {
        auto& array = out->get_ref<nlohmann::json::array_t&>();
        array.emplace_back();
        // The element is built in place. The array does not grow until the recursive call returns,
        // so the pointer stays valid.
        if (!any_value<true>(r, &array.back())) {
          ok = false;
          break;
        }
      } else if (!any_value<false>(r, nullptr)) {
        ok = false;
        break;
      }
    }
    r.leave();
    // end_seq runs only if all went well; otherwise it could replace the message already stored.
    return ok && r.end_seq();
  }
  case '{': {
    if (!r.enter())
      return false;
    r.eat();
    if constexpr (Build)
      *out = nlohmann::json::object();
    bool first = true;
    bool ok = true;
    for (;;) {
      std::string_view key_view;
      const int step = r.map_next_key(first, key_view);
      if (step < 0) {
        ok = false;
        break;
      }
      if (step == 0)
        break;
      if constexpr (Build) {
        // The view may lie in scratch_, which strings inside the value would overwrite.
        std::string key(key_view);
        nlohmann::json value;
        if (!r.map_colon() || !any_value<true>(r, &value)) {
          ok = false;
          break;
        }
        // A repeated key keeps its last value.
        out->get_ref<nlohmann::json::object_t&>().insert_or_assign(std::move(key), std::move(value));
      } else if (!r.map_colon() || !any_value<false>(r, nullptr)) {
        ok = false;
        break;
      }
    }
    r.leave();
    return ok && r.end_map();
  }
  default:
    if (p == '-' || (p >= '0' && p <= '9')) {
      if (p == '-')
        r.eat();
      Number n;
      // The minus sign was eaten above, so it is passed on as a flag.
      if (!r.parse_number(p != '-', n))
        return false;
      if constexpr (Build) {
        // The kind is kept in the tree, so 1 stays an unsigned integer while 1.0 becomes a
        // floating point number.
        if (n.kind == Number::U64)
          *out = n.u;
        else if (n.kind == Number::I64)
          *out = n.i;
        else
          *out = n.f;
      }
      return true;
    }
    return r.peek_error(kExpectedValue);
  }
}

} // namespace

bool TextReader::parse_any(nlohmann::json& out) {
  return any_value<true>(*this, &out);
}

// Makes the same checks as parse_any, including escapes, UTF-8 and number range, which
// ignore_value leaves out.
bool TextReader::validate_value() {
  return any_value<false>(*this, nullptr);
}

// Scalars are read completely before being described, so broken syntax is reported ahead of the
// wrong type. Whitespace is not skipped, so the cursor must already be on the value.
bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  const int p = peek();
  switch (p) {
  case 'n':
    eat();
    if (!parse_ident("ull"))
      return false;
    found = "null";
    break;
  case 't':
    eat();
    if (!parse_ident("rue"))
      return false;
    found = "boolean `true`";
    break;
  case 'f':
    eat();
    if (!parse_ident("alse"))
      return false;
    found = "boolean `false`";
    break;
  case '"': {
    eat();
    std::string_view s;
    if (!parse_str(s))
      return false;
    found = describe_string(s);
    break;
  }
  // For a container only the opening bracket is looked at; its contents are neither read nor
  // checked.
  case '[':
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
  default:
    if (p == '-' || (p >= '0' && p <= '9')) {
      if (p == '-')
        eat();
      Number n;
      if (!parse_number(p != '-', n))
        return false;
      found = describe_number(n);
      break;
    }
    return peek_error(kExpectedValue);
  }
  data_error("invalid type: " + found + ", expected " + std::string(expected));
  // Fixed at once, so the position stays at the value instead of moving past the enclosing
  // record's closing bracket.
  fix_position();
  return false;
}

// --- containers --------------------------------------------------------------------------------------------------

int TextReader::seq_next(bool& first) {
  int p = skip_ws();
  if (p == ']')
    return 0;
  if (p == ',' && !first) {
    eat();
    p = skip_ws();
  } else if (p >= 0) {
    if (!first) {
      peek_error("expected `,` or `]`");
      return -1;
    }
    // A comma before any element also arrives here; it counts as the start of an element, and the
    // element's reader rejects it.
    first = false;
  } else {
    peek_error(kEofList);
    return -1;
  }
  // Reached only after a comma, because a bracket without one returned 0 above.
  if (p == ']') {
    peek_error("trailing comma");
    return -1;
  }
  if (p < 0) {
    peek_error(kEofValue);
    return -1;
  }
  return 1;
}

// Works like seq_next and also reads the key, leaving the cursor before the colon. The caller must
// call map_colon and read or skip the value before the next call.
int TextReader::map_next_key(bool& first, std::string_view& key) {
  int p = skip_ws();
  if (p == '}')
    return 0;
  if (p == ',' && !first) {
    eat();
    p = skip_ws();
  } else if (p >= 0) {
    if (!first) {
      peek_error("expected `,` or `}`");
      return -1;
    }
    first = false;
  } else {
    peek_error(kEofObject);
    return -1;
  }
  // A leading comma fails this test as well and is reported as a key that is not a string.
  if (p == '"') {
    eat();
    return parse_str(key) ? 1 : -1;
  }
  if (p == '}')
    peek_error("trailing comma");
  else if (p >= 0)
    peek_error("key must be a string");
  else
    peek_error(kEofValue);
  return -1;
}

bool TextReader::map_colon() {
  const int p = skip_ws();
  if (p == ':') {
    eat();
    return true;
  }
  return p >= 0 ? peek_error("expected `:`") : peek_error(kEofObject);
}

// More than the bracket can be waiting here: a record read by position stops after its last field.
// With two fields, [1,2,3] fails as trailing characters and [1,2,] as a trailing comma.
bool TextReader::end_seq() {
  const int p = skip_ws();
  if (p == ']') {
    eat();
    return true;
  }
  if (p == ',') {
    eat();
    return skip_ws() == ']' ? peek_error("trailing comma") : peek_error("trailing characters");
  }
  return p >= 0 ? peek_error("trailing characters") : peek_error(kEofList);
}

bool TextReader::end_map() {
  const int p = skip_ws();
  if (p == '}') {
    eat();
    return true;
  }
  // The comma is only peeked at, whereas end_seq takes it to see what follows.
  if (p == ',')
    return peek_error("trailing comma");
  return p >= 0 ? peek_error("trailing characters") : peek_error(kEofObject);
}

// Moves the cursor without touching the stored message, so that the position fixed afterwards lies
// behind the closing bracket or, after a comma, at the next element.
void TextReader::end_seq_after_failure() {
  const int p = skip_ws();
  if (p == ']') {
    eat();
  } else if (p == ',') {
    eat();
    skip_ws();
  }
}

void TextReader::end_map_after_failure() {
  // Anything other than the closing brace stays unread, and the position is then fixed in front of
  // it.
  if (skip_ws() == '}')
    eat();
}

} // namespace morvane::json::detail
