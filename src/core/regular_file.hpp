#pragma once

// Reading and writing a file whose path a caller chose. Only a regular file (or a link to one) is read or written:
// a device (/dev/zero never ends, /dev/stdout is the headless program's own channel), a FIFO (it blocks until a
// writer or reader comes), a socket, or a file of the kernel's /proc and /sys (they show a size of 0, hold the
// process's secrets and change its settings) is refused. The check is made on the opened descriptor, so a path
// swapped for a link between a check and the open is not followed into another kind of file; the open itself never
// waits for a FIFO's other end. Reading stops at a stated size, so no file can exhaust the memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "core/descriptor.hpp"
#include "core/error.hpp"

namespace morvane::regular_file {

// The largest file the file tools and the workspace executor read whole; a bigger one is refused before its read.
inline constexpr std::uint64_t kToolFileLimit = 100'000'000;

// A refusal names the path ("/dev/zero is not a regular file", "/srv/big.iso is larger than the limit of 100 MB");
// a failure of the system reads "{description} (os error {n})".
// The path is taken as text: a file search reads thousands, and a `std::filesystem::path` would split each into its
// components first.
Result<std::string> read(const std::string& path, std::uint64_t limit);
// The same into `bytes`, whose memory is reused: a search reads thousands of files on every core, and a new buffer
// for each had the threads wait on one another for the allocator.
Result<void> read_into(const std::string& path, std::uint64_t limit, std::string& bytes);

// The same checks, handing the content to `each` in pieces instead of holding it whole.
Result<void> read_chunks(const std::string& path, std::uint64_t limit,
                         const std::function<void(std::string_view)>& each);

// Opens `path` for reading after the same checks, refusing at once a file larger than `limit`; `status` describes
// the file as opened. The descriptor is in the ordinary (blocking) mode, for a caller that hands it on (to a child
// process) or reads it with `read_from`.
Result<Descriptor> open_checked(const std::string& path, std::uint64_t limit, struct stat& status);

// Reads the rest of a file opened with `open_checked` in pieces handed to `each`, whose failure ends the read with
// that failure; past `limit` bytes in all (the file may have grown since it was opened) the file is refused.
Result<void> read_from(const std::string& path, int fd, std::uint64_t limit,
                       const std::function<Result<void>(std::string_view)>& each);

// Opens `path` for writing after the same checks, creating it (mode 0666 before the mask) when it is absent; `flags`
// adds O_TRUNC or O_APPEND. The descriptor is in the ordinary (blocking) mode.
Result<Descriptor> open_for_writing(const std::filesystem::path& path, int flags);

// Refuses at once, before anything is opened, a path that names an existing file of another kind (links followed);
// an absent path passes. For writers that do not write through the path itself (a temporary file renamed over it).
Result<void> check_kind(const std::filesystem::path& path);

// Makes `bytes` the whole content of `path`. A temporary file beside the target is written and renamed over it, so
// a failed write (a full disk, a size limit) leaves the old content whole; the old mode and owner are kept and a
// symbolic link is written through, not replaced. A file with other hard links, or one in a folder where no
// temporary file can be made, is written in place (truncated, then written). A target that is not a regular file
// (a FIFO, a device, a file of /proc or /sys) is refused before anything is written.
Result<void> replace(const std::filesystem::path& path, std::string_view bytes);
// `replace` that first calls `still_as_read` with the path it is about to write (a link's target), as late as it
// can: just before the rename, or before a file written in place is truncated. Its failure leaves the file alone.
Result<void> replace(const std::filesystem::path& path, std::string_view bytes,
                     const std::function<Result<void>(const std::string& target)>& still_as_read);
// Writes all of `bytes` to the descriptor, going on after interruptions.
Result<void> write_all(int fd, std::string_view bytes);
// "{n} MB" for a limit in whole megabytes (1,000,000 bytes), else "{n} bytes".
std::string describe_limit(std::uint64_t limit);

} // namespace morvane::regular_file
