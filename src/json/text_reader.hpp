#pragma once

// The strict pull reader over JSON text that the record engine drives (read_text) and that parse() uses.
// Its failure texts and positions follow one fixed model: a syntax failure is placed where the offending byte was
// taken (`error`) or looked at (`peek_error`, which counts the looked-at byte as consumed); a failure of the
// record rules carries no position until the enclosing value finishes, and then takes the place where reading
// stopped (`fix_position`). The column is the number of bytes consumed on the current line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json::detail {

struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class TextReader {
public:
  static constexpr std::size_t no_position = static_cast<std::size_t>(-1);
  // Arrays and objects may nest this deep; one more level fails.
  static constexpr int max_depth = 128;

  explicit TextReader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // --- bytes -------------------------------------------------------------------------------------------------
  int peek() const noexcept { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
  void eat() noexcept { ++cur_; }
  int next() noexcept { return cur_ < end_ ? static_cast<unsigned char>(*cur_++) : -1; }
  // Skips blanks, tabs, line feeds and carriage returns; answers the next byte (not taken) or -1 at the end.
  int skip_ws() noexcept {
    while (cur_ < end_) {
      const char c = *cur_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++cur_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  void seek(std::size_t offset) noexcept { cur_ = begin_ + offset; }
  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // --- failures (each answers false) ---------------------------------------------------------------------------
  bool error(std::string_view message);
  bool peek_error(std::string_view message);
  bool data_error(std::string message);
  void fix_position() noexcept {
    if (error_index_ == no_position)
      error_index_ = offset();
  }
  void drop_position() noexcept { error_index_ = no_position; }
  bool has_position() const noexcept { return error_index_ != no_position; }
  const std::string& error_message() const noexcept { return error_message_; }
  // "{message} at line {line} column {column}"; a failure still without a place is put where reading stopped.
  std::string error_text();

  // --- nesting -------------------------------------------------------------------------------------------------
  // Called with '[' or '{' peeked, before taking it.
  bool enter() {
    if (--remaining_depth_ <= 0)
      return peek_error("recursion limit exceeded");
    return true;
  }
  void leave() noexcept { ++remaining_depth_; }

  // --- values --------------------------------------------------------------------------------------------------
  // The rest of a literal whose first byte was taken.
  bool parse_ident(std::string_view rest);
  // A number whose sign (if any) was taken; the next byte is due to be its first digit.
  bool parse_number(bool positive, Number& out);
  // A string whose opening quote was taken. The view stays valid until the next string is read.
  bool parse_str(std::string_view& out);
  // Reads and drops one value without checking more than its syntax (no depth limit, numbers not converted).
  bool ignore_value();
  // Reads one complete value, with the depth limit, every check of parse_any, building nothing.
  bool validate_value();
  // Reads one complete value into a tree (depth limit, last duplicate key wins).
  bool parse_any(nlohmann::json& out);
  // The failure for a value of the wrong kind at the current place, with its found-description.
  bool invalid_type(std::string_view expected);

  // --- containers ------------------------------------------------------------------------------------------------
  // Advances to the next element of an array ('[' taken). Answers 1 at an element, 0 at the end (']' not taken),
  // -1 on failure.
  int seq_next(bool& first);
  // Advances to the next key of an object ('{' taken) and reads it. 1, 0 ('}' not taken) or -1.
  int map_next_key(bool& first, std::string_view& key);
  bool map_colon();
  bool end_seq();
  bool end_map();
  // What the end of a container does when the reading inside failed: the separators it still takes decide where a
  // failure without a place is put.
  void end_seq_after_failure();
  void end_map_after_failure();

  // Inside the buffered entries of a tagged variant some kinds read like a value tree (see read.hpp).
  bool content_mode = false;
  // What failure texts call a 64-bit unsigned field ("u64", or "usize" for counts and sizes).
  std::string_view u64_name = "u64";

private:
  bool parse_str_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool ignore_str();
  bool ignore_escape();
  bool ignore_integer();
  bool parse_number_tail(bool positive, const char* start, Number& out);
  bool validate_inner();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = max_depth + 1;
  std::string scratch_;
  std::vector<char> frames_;
  std::string error_message_;
  std::size_t error_index_ = no_position;
};

// Found-descriptions of failure texts.
std::string describe_string(std::string_view text); // string "..." with escapes
std::string describe_float(double value);           // floating point `2.0`
std::string describe_number(const Number& number);  // integer `5` / floating point `2.0`
std::string format_f64(double value);               // shortest round-trip, always '.' or exponent
std::string format_f32(float value);

} // namespace morvane::json::detail
