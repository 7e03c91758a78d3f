#pragma once

// Reading a file whose path a caller chose. Only a regular file is read: a device (/dev/zero never ends), a FIFO
// (it blocks until a writer comes), a socket, or a file of the kernel's /proc and /sys (they show a size of 0 and
// hold the process's secrets) is refused. The check is made on the opened descriptor, so a path swapped for a
// link between a check and the open is not followed into another kind of file; the open itself does not wait for
// a FIFO's writer. Reading stops at a stated size, so no file can exhaust the memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvane::regular_file {

// A refusal names the path ("/dev/zero is not a regular file", "/srv/big.iso is larger than the limit of 100 MB");
// a failure of the system reads "{description} (os error {n})".
Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit);

// The same checks, handing the content to `each` in pieces instead of holding it whole.
Result<void> read_chunks(const std::filesystem::path& path, std::uint64_t limit,
                         const std::function<void(std::string_view)>& each);

// "{n} MB" for a limit in whole megabytes (1,000,000 bytes), else "{n} bytes".
std::string describe_limit(std::uint64_t limit);

} // namespace morvane::regular_file
