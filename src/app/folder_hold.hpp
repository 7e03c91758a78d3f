#pragma once

// One program per data folder. The program that starts first on a folder holds it until it ends: an exclusive lock
// on "morvane.lock" in the folder, which the kernel lets go of when the process ends however it ends, so a crash
// never keeps the next start out. A second program on the same folder would otherwise work on the first one's chats
// and settings under it (its start-up's recovery marked the first one's live answers as aborted).

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::app {

// The program that holds a data folder.
struct FolderHolder {
  std::filesystem::path folder;
  // Its process id as it wrote it; nullopt when the lock file does not say.
  std::optional<long> pid;
};

// Takes the hold on `folder` for the rest of the process (the folder is made, 0700, when missing). Nullopt when this
// process holds it now, or when no lock can be kept there (a folder nothing can be written to: the start goes on
// and the database says why); the holder when another program holds it.
std::optional<FolderHolder> hold_data_folder(const std::filesystem::path& folder);

// "morvane: the data folder <folder> is in use by another Morvane (process <pid>)": the one line a second start
// ends with.
std::string folder_in_use_text(const FolderHolder& holder);

} // namespace morvane::app
