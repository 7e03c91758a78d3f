#pragma once

// Writing JSON text. Compact for results and payloads; pretty (two-space indent, "key": value, empty containers as
// {} and []) for settings files. Strings are escaped minimally (quote, backslash, control characters); bytes that
// are not UTF-8 are written as U+FFFD, so writing never fails. Floating point numbers are written as the shortest
// decimal that reads back the same, always with a '.' or an exponent (2.0, 1e300); a non-finite one as null.
// Value trees keep their own key order: nlohmann::json ascending, nlohmann::ordered_json as built.
// Records are written with "json/write.hpp".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

std::string write_compact(const nlohmann::json& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

namespace detail {

class Writer {
public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void f32(float value);
  void string(std::string_view text);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void element();
  void end_array();

  void value(const nlohmann::json& tree);
  void value(const nlohmann::ordered_json& tree);
  // JSON text that the project's reader reads, written as its value tree would be: copied value by value while
  // its objects' keys ascend, through the tree where they do not.
  void value_text(std::string_view text);
  // A complete value already written by a writer of the same kind (compact or pretty at this depth).
  void raw(std::string_view text) { out_ += text; }
  // `raw` of text this writer wrote before, from `offset` on.
  void raw_again(std::size_t offset, std::size_t length) { out_.append(out_, offset, length); }
  std::size_t size() const { return out_.size(); }

private:
  void newline();

  std::string& out_;
  bool pretty_;
  // One entry per open container: whether it has no member yet.
  std::vector<bool> empty_;
};

} // namespace detail

} // namespace morvane::json
