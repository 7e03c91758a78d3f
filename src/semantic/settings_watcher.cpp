#include "semantic/settings_watcher.hpp"

#include <nlohmann/json.hpp>

namespace morvane::watcher {

namespace {

// Length of the UTF-8 sequence starting at `at`, or 0 when it is not one (overlong forms, surrogates and code
// points beyond U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80)
    return 1;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size())
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
  }
  unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The settings store writes each file first to "<stem>.tmp.<pid>.<n>" beside it and then moves it over the file:
// such a name is never a settings file of its own.
bool is_store_temporary(std::string_view name) {
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1)))
    return false;
  name = name.substr(0, last);
  const std::size_t pid = name.rfind('.');
  if (pid == std::string_view::npos || !all_digits(name.substr(pid + 1)))
    return false;
  return name.substr(0, pid).ends_with(".tmp");
}

} // namespace

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t length = utf8_sequence(raw, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(raw, at, length);
      at += length;
    }
  }
  return out;
}

std::optional<std::string> settings_change_name(const std::string& prefix, const std::filesystem::path& path) {
  std::string text = path_text(path);
  std::string name;
  if (text.starts_with(prefix)) {
    std::string_view rest(text);
    rest.remove_prefix(prefix.size());
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
    name = rest;
  } else {
    name = path_text(path.filename());
  }
  if (name.empty() || name.ends_with(".tmp") || is_store_temporary(name))
    return std::nullopt;
  return name;
}

void handle_user_settings_events(const shell::AppHandle& app, const std::string& prefix,
                                 Result<DebouncedWatcher::Batch> batch) {
  if (!batch)
    return;
  for (const auto& path : *batch) {
    if (auto name = settings_change_name(prefix, path))
      app.emit("user-settings-changed", nlohmann::json{{"file", *name}});
  }
}

} // namespace morvane::watcher
