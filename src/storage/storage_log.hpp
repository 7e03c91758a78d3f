#pragma once

#include <string_view>

namespace morvane::database::detail {

// Warning lines of the storage code ("[DB] ...", "[read_sub_tables] ..."), target being the writing module.
// One place, so that every storage warning reaches the process logger the same way.
void log_warning(std::string_view target, std::string_view message);

} // namespace morvane::database::detail
