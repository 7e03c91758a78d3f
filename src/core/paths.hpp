#pragma once

#include <filesystem>
#include <optional>

namespace morvane::paths {

// The application's identifier; it names the data and log folders.
inline constexpr const char* kIdentifier = "com.calderwyn.morvane";

// The user's home folder ($HOME, else the password database); nullopt when neither knows one.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>. Not created here.
std::optional<std::filesystem::path> data_folder();

// $XDG_STATE_HOME/<identifier>/logs, default ~/.local/state/<identifier>/logs. Not created here.
std::optional<std::filesystem::path> log_folder();

// $XDG_STATE_HOME, default ~/.local/state.
std::optional<std::filesystem::path> state_home();

// The folder of the running program's own file (links resolved), where an installed program finds what it carries
// (the vector extension); nullopt when /proc cannot tell.
std::optional<std::filesystem::path> program_folder();

// Creates `folder` and its parents with mode 0700 for the folders it makes. False on failure.
bool create_private_folder(const std::filesystem::path& folder);

} // namespace morvane::paths
