#pragma once

// The rows of `saved_python`: Python scripts the model keeps by name (the code without the runner's import line).
// Every function works on the caller's connection; time stamps are Unix milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {

// Stores the script under `name`, replacing the code of an earlier one; the first save's `created_at` is kept.
Result<void> save_python_code(Connection& connection, std::string_view name,
                              const std::optional<std::string>& file_path, std::string_view code, std::int64_t now);

// The code stored under `name`, none when there is no such script.
Result<std::optional<std::string>> read_saved_python_code(Connection& connection, std::string_view name);

struct SavedPythonEntry {
  std::string name;
  std::optional<std::string> file_path;
  // The code's length in characters.
  std::int64_t length = 0;
  std::int64_t updated_at = 0;
};

// Every script, or those whose name or file path contains `filter` (a LIKE pattern, ASCII case ignored), newest
// update first. A row that cannot be read fails the whole listing.
Result<std::vector<SavedPythonEntry>> list_saved_python(Connection& connection,
                                                        const std::optional<std::string>& filter);

struct SavedPythonScript {
  std::string code;
  std::optional<std::string> file_path;
  std::int64_t updated_at = 0;
};

Result<std::optional<SavedPythonScript>> read_saved_python(Connection& connection, std::string_view name);

// Replaces the code of an existing script; answers whether there was one.
Result<bool> update_saved_python_code(Connection& connection, std::string_view name, std::string_view code,
                                      std::int64_t now);

// Answers how many rows were deleted.
Result<std::int64_t> delete_saved_python(Connection& connection, std::string_view name);

} // namespace morvane::database
