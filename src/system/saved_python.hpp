#pragma once

// Saved Python scripts: scripts the model stores by name to run again (the Python runner saves and loads them), and
// the bodies of the tools `list_saved_python`, `read_saved_python`, `patch_saved_python` and `delete_saved_python`.
// They use the application database only, so local and SSH workspaces behave alike. A failure to get a connection
// answers the pool's text unchanged; time stamps are Unix milliseconds.

#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"

namespace morvane::commands::system {

// Stores `code` under `name` (replacing an earlier script of that name, keeping its first save time).
Result<void> save_python_code(const std::string& name, const std::optional<std::string>& file_path,
                              const std::string& code, const CancellationToken& token = never_cancelled());

// The code saved under `name`; none when no script has that name.
Result<std::optional<std::string>> read_saved_python_code(const std::string& name,
                                                          const CancellationToken& token = never_cancelled());

// "Saved Python scripts ({n}):\n" and one line "  • {name} ({path or "no path"}) — {chars} chars, updated {ms}" per
// script, newest first; "No saved Python scripts found." (with a filter: "... matching the filter.") for none.
Result<std::string> list_saved_python(const ListSavedPythonArgs& args,
                                      const CancellationToken& token = never_cancelled());

// The code as numbered lines with their line codes ("{n} | {code} | {text}\n", as file reads show them), then a
// summary block of name, path, update time, line count and byte count.
Result<std::string> read_saved_python(const std::string& name, const CancellationToken& token = never_cancelled());

// Replaces every occurrence of `search_text` and answers the unified diff labelled with the script's name. The read
// and the write happen in one transaction that takes the write lock first, so two patches at once cannot undo each
// other. An empty `search_text` is refused: it would match between every two characters.
Result<std::string> patch_saved_python(const PatchSavedPythonArgs& args,
                                       const CancellationToken& token = never_cancelled());

// "Successfully deleted saved Python '{}'.", or "Saved Python '{}' not found.".
Result<std::string> delete_saved_python(const std::string& name, const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
