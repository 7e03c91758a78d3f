#include "semantic/settings_watcher.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "shell/event_text.hpp"
#include "json/write.hpp"

namespace morvane::watcher {

namespace {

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
    std::size_t length = utf8_char_length(raw, at);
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
  // The settings writers' lock files (".preferences.json.lock") are made once and never written: no change to tell.
  if (name.empty() || name.ends_with(".tmp") || name.ends_with(".lock") || is_store_temporary(name))
    return std::nullopt;
  return name;
}

void handle_user_settings_events(const shell::AppHandle& app, const std::string& prefix,
                                 Result<DebouncedWatcher::Batch> batch) {
  if (!batch)
    return;
  for (const auto& path : *batch) {
    if (auto name = settings_change_name(prefix, path))
      app.emit(SettingsFileChanged{*name});
  }
}

} // namespace morvane::watcher
