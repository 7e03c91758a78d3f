/*
 * Turns JSON text into a value tree, checks it, or cuts an object or array into slices of its own
 * text. Each entry point drives its own local TextReader from the start of the text, so calls
 * share no state. Tree building and checking go through one helper that also rejects trailing
 * characters, and both report a failure as an error. The splitters step through the entries with a
 * `first` flag and answer a failure with nothing. Their slices view the caller's text, which must
 * outlive them.
 */
#include "json/parse.hpp"

#include <nlohmann/json.hpp>

#include "json/text_reader.hpp"

namespace morvane::json {

namespace {

// Reads one whole text with `read`, nothing but whitespace after it.
template <class Read> Result<void> read_whole(detail::TextReader& reader, Read read) {
  if (!read())
    return fail_text(reader.error_text());
  if (reader.skip_ws() >= 0) {
    reader.peek_error("trailing characters");
    return fail_text(reader.error_text());
  }
  return {};
}

// The text of the value that starts at the reader's place, which is then after it.
std::optional<std::string_view> value_text(detail::TextReader& reader) {
  // Skipped before the offset is taken, so the slice has no leading whitespace: for `: 12` it is
  // `12`.
  reader.skip_ws();
  const std::size_t begin = reader.offset();
  if (!reader.ignore_value())
    return std::nullopt;
  return reader.text().substr(begin, reader.offset() - begin);
}

} // namespace

Result<nlohmann::json> parse(std::string_view text) {
  detail::TextReader reader(text);
  nlohmann::json value;
  if (auto read = read_whole(reader, [&] { return reader.parse_any(value); }); !read)
    return tl::unexpected(std::move(read.error()));
  return value;
}

Result<void> validate(std::string_view text) {
  detail::TextReader reader(text);
  return read_whole(reader, [&] { return reader.validate_value(); });
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> object_entries(std::string_view text) {
  detail::TextReader reader(text);
  if (reader.skip_ws() != '{')
    return std::nullopt;
  reader.eat();
  std::vector<std::pair<std::string, std::string_view>> entries;
  bool first = true;
  for (;;) {
    std::string_view key;
    const int step = reader.map_next_key(first, key);
    if (step == 0)
      return entries;
    if (step < 0)
      return std::nullopt;
    // Copied before the value is read, so the entry does not depend on how long the reader keeps
    // the key's view usable.
    std::string name(key);
    if (!reader.map_colon())
      return std::nullopt;
    auto value = value_text(reader);
    if (!value)
      return std::nullopt;
    entries.emplace_back(std::move(name), *value);
  }
}

std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  detail::TextReader reader(text);
  if (reader.skip_ws() != '[')
    return std::nullopt;
  reader.eat();
  std::vector<std::string_view> elements;
  bool first = true;
  for (;;) {
    const int step = reader.seq_next(first);
    // Returns as soon as the elements end; whatever follows the array is not checked here.
    if (step == 0)
      return elements;
    if (step < 0)
      return std::nullopt;
    auto value = value_text(reader);
    if (!value)
      return std::nullopt;
    elements.push_back(*value);
  }
}

} // namespace morvane::json
