#include "json/parse.hpp"

#include <nlohmann/json.hpp>

#include "json/text_reader.hpp"

namespace morvane::json {

Result<nlohmann::json> parse(std::string_view text) {
  detail::TextReader reader(text);
  nlohmann::json value;
  if (!reader.parse_any(value))
    return fail_text(reader.error_text());
  if (reader.skip_ws() >= 0) {
    reader.peek_error("trailing characters");
    return fail_text(reader.error_text());
  }
  return value;
}

} // namespace morvane::json
