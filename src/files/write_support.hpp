#pragma once

// What the changing file operations share inside this folder.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

// The modification time of `path`, links followed.
Result<FileTime> file_time_following(const std::string& path);

// Makes `bytes` the whole content of `path`. A temporary file beside the target is written and renamed over it, so
// a failed write (a full disk, a size limit) leaves the old content whole; the old mode and owner are kept and a
// symbolic link is written through, not replaced. A file with other hard links, or one in a folder where no
// temporary file can be made, is written in place (truncated, then written). A target that is not a regular file
// (a FIFO, a device, a file of /proc or /sys) is refused before anything is written.
Result<void> replace_file_contents(const std::string& path, std::string_view bytes);

} // namespace morvane::commands::filesystem
