#pragma once

// Reading and writing settings files as records or value trees. Include from .cpp files only.

#include <optional>
#include <string>

#include "settings/store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace morvane::user_settings::store {

// A file's record, nullopt when the file does not exist.
// Errors: "Failed to read {}: {}", "Failed to parse {}: {}" (file name as passed, reader's failure text).
template <class T>
Result<std::optional<T>> read_json_at(const std::filesystem::path& path, const std::string& file_name) {
  auto bytes = MORVANE_TRY(read_file_bytes(path, file_name));
  if (!bytes)
    return std::optional<T>{};
  auto value = json::read_text<T>(*bytes);
  if (!value)
    return fail("Failed to parse {}: {}", file_name, value.error().message);
  return std::optional<T>{std::move(*value)};
}

// Writes the value pretty-printed (two-space indentation, no final line feed) through atomic_write.
// Error: "Failed to write {}: {}".
template <class T>
Result<void> write_json_at(const std::filesystem::path& path, const std::string& file_name, const T& value) {
  std::string text;
  text.reserve(128);
  text += json::write_pretty(value);
  if (auto written = atomic_write(path, text); !written)
    return fail("Failed to write {}: {}", file_name, written.error().message());
  return {};
}

// read_json_at on a bare file name of the settings folder.
template <class T> Result<std::optional<T>> read_json_file(const AppData& app, const std::string& file_name) {
  auto path = MORVANE_TRY(get_settings_path(app, file_name));
  return read_json_at<T>(path, file_name);
}

// write_json_at on a bare file name of the settings folder.
template <class T> Result<void> write_json_file(const AppData& app, const std::string& file_name, const T& value) {
  auto path = MORVANE_TRY(get_settings_path(app, file_name));
  return write_json_at(path, file_name, value);
}

} // namespace morvane::user_settings::store
