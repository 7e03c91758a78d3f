#pragma once

#include <string>

#include "core/error.hpp"

namespace morvane::shell {

// Starts xdg-open with `target` as its one argument (never through a shell) and reaps it in the background.
Result<void> spawn_opener(const std::string& target);

// Whether a link the interface navigates to may go to the system's handler: web and mail addresses only,
// never file:, javascript: or custom schemes.
bool is_external_link(std::string_view uri);

} // namespace morvane::shell
