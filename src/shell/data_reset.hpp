#pragma once

// The gate that keeps calls off data being removed. The commands named by `set_reset_commands` remove the
// application's data and then restart or quit it. A call of one closes the gate when it is dispatched: calls
// dispatched after it wait, and then run as usual when the reset failed, or fail with kRestartingAfterResetText when
// it brought the program down. The reset command calls `begin_data_reset` before it removes anything, which waits
// until the calls dispatched before it have ended (or a few seconds have passed); an answer one of those gives after
// that is kRestartingAfterResetText.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace morvane::shell {

// The one answer of a call that a data reset cut off or made moot: the call made after the reset that waited for
// it while the program went down, or a call made before it that answered only once the reset had begun.
inline constexpr std::string_view kRestartingAfterResetText = "Morvane is restarting after clearing its data";

// Names the reset commands; during set-up, before the first call.
void set_reset_commands(const AppHandle& app, std::vector<std::string> names);

// The start of a reset's removals, called by the reset command once its arguments are read; nothing without an
// application.
void begin_data_reset(const AppHandle& app);

} // namespace morvane::shell
