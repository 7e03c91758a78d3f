// Writing, appending, creating, moving and deleting files and folders.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/regular_file.hpp"
#include "files/filesystem.hpp"
#include "files/write_support.hpp"

namespace morvane::commands::filesystem {

namespace {

// Takes the error number as a value, so a caller can save errno before a cleanup call overwrites
// it.
tl::unexpected<Error> os_failure(int error) {
  return fail_text(os_error_text(error));
}

// write() may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest; a call interrupted by a signal is simply repeated. On failure the bytes already written
// stay in the file.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// The old content is gone once the file is opened with O_TRUNC, so a later failure leaves a
// partial file. replace_file_contents uses this only where it cannot or must not rename.
Result<void> write_in_place(const std::string& path, std::string_view bytes) {
  auto file = regular_file::open_for_writing(path, O_TRUNC);
  if (!file)
    return tl::unexpected(file.error());
  if (auto wrote = write_all(file->get(), bytes); !wrote)
    return wrote;
  // release() gives up ownership first, so the descriptor is not closed a second time. The result
  // counts because some file systems report a failed write only at close.
  if (::close(file->release()) != 0)
    return os_failure(errno);
  return {};
}

// The process's file-creation mask, read without changing it (umask() would race with other threads).
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The value is octal: a line "Umask:", a tab and "0022" gives 022, as strtoul skips the tab.
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  // The usual mask, for when /proc cannot be read or has no such line.
  return 022;
}

// Gives nothing when some part of the path does not exist or cannot be resolved. realpath()
// allocates the result, so it is copied and freed here.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved)
    return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The folder part of a path as the path-join rule sees it: "" for a bare name, nothing for "/" itself.
std::optional<std::string> parent_of(const std::string& path) {
  std::string trimmed = without_trailing_slashes(path);
  // A final "/." names the folder itself and must go before the parent is taken: "/a/b/." gives
  // "/a", not "/a/b".
  while (trimmed.size() > 2 && trimmed.ends_with("/."))
    trimmed = without_trailing_slashes(trimmed.substr(0, trimmed.size() - 2));
  if (trimmed == "/" || trimmed.empty())
    return std::nullopt;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return std::string("/");
  // Doubled slashes before the last name go too: "/a//b" gives "/a".
  return without_trailing_slashes(trimmed.substr(0, slash));
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder and its missing parents (mode 0777 before the mask); an existing folder is no error.
Result<void> create_folders(const std::string& path) {
  if (path.empty())
    return {};
  // The folder itself is tried first, and parents are made only on ENOENT. For "/a/b/c" with just
  // "/a" present, the recursion makes "/a/b" and the second mkdir then makes "/a/b/c".
  if (::mkdir(path.c_str(), 0777) == 0)
    return {};
  int error = errno;
  if (error == ENOENT) {
    if (const auto parent = parent_of(path); parent && !parent->empty() && *parent != path) {
      if (auto made = create_folders(*parent); !made)
        return made;
      if (::mkdir(path.c_str(), 0777) == 0)
        return {};
      error = errno;
    }
  }
  // Asked after the failure rather than before the mkdir, so a folder that another process made in
  // between counts as success. A plain file of that name keeps the error.
  if (is_folder(path))
    return {};
  return os_failure(error);
}

// A bare name has the parent "", which create_folders takes as nothing to do.
Result<void> create_parent_folders(const std::string& path) {
  if (const auto parent = parent_of(path))
    return create_folders(*parent);
  return {};
}

// Removes the folder `name` inside the open folder `at` with everything below it. Nothing is ever followed: a
// folder swapped for a link while we walk is opened with O_NOFOLLOW and fails, and is then unlinked as the link.
Result<void> remove_tree_at(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(at, name, 0) != 0)
        return os_failure(errno);
      return {};
    }
    return os_failure(errno);
  }
  // From here the listing owns fd: closedir() closes it, and until then it still serves the calls
  // relative to this folder.
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    const int error = errno;
    ::close(fd);
    return os_failure(error);
  }
  // A file system may skip entries when its folder changes during the listing: list again until it is empty.
  for (int pass = 0; pass < 8; ++pass) {
    // A pass that removes nothing has found the folder empty and ends the loop. After eight passes
    // the final removal decides, and it fails if anything is left.
    bool removed_any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..")
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems do not give the kind in the listing. It is then asked for without
      // following links, so a link to a folder is unlinked and not entered.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      Result<void> removed;
      if (is_dir) {
        removed = remove_tree_at(fd, entry->d_name);
      } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
        // An entry that was no folder when listed may have become one since; EISDIR sends it
        // through the folder removal instead.
        removed = errno == EISDIR ? remove_tree_at(fd, entry->d_name) : os_failure(errno);
      }
      if (!removed) {
        ::closedir(folder);
        return removed;
      }
      removed_any = true;
    }
    if (!removed_any)
      break;
    ::rewinddir(folder);
  }
  ::closedir(folder);
  // This removes only an empty folder, so an entry added in the meantime makes it fail.
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0)
    return os_failure(errno);
  return {};
}

// The path a deletion would act on, with the folders above it resolved but not the last component (a link is
// removed itself, so it must be compared as itself).
std::optional<std::string> deletion_target(const std::string& full) {
  const std::string trimmed = without_trailing_slashes(full);
  const std::size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // These have no name of their own to keep, so the whole path is resolved: "/w/a/..", with "a" a
  // real folder, becomes "/w", which refusal_for can then recognise.
  if (name.empty() || name == "." || name == ".." || trimmed == "/")
    return real_path(full);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  const auto real_parent = real_path(parent);
  if (!real_parent)
    return std::nullopt;
  // The root contributes an empty prefix, so "/x" does not turn into "//x" and slip past the
  // comparisons.
  return (*real_parent == "/" ? "" : *real_parent) + "/" + name;
}

// Expects a target from deletion_target, since it is compared as text with resolved paths. Gives
// the message of the first rule that matches, or nothing when the deletion may go on.
std::optional<std::string> refusal_for(const std::string& target, const std::string& workspace) {
  const auto root = real_path(workspace.empty() ? "." : workspace);
  if (root && target == *root)
    return "Refusing to delete the workspace root directory";
  if (target == "/")
    return "Refusing to delete the root directory";
  if (const char* home = std::getenv("HOME"); home && *home)
    if (const auto real_home = real_path(home); real_home && target == *real_home)
      return "Refusing to delete the home directory";
  // The added slash keeps neighbours apart: with the workspace "/h/project", the target "/h" is
  // refused but "/h/pro" is not.
  if (root && root->starts_with(target + "/"))
    return "Refusing to delete a folder that holds the workspace";
  return std::nullopt;
}

} // namespace

Result<FileTime> file_time_following(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return os_failure(errno);
  return FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

Result<void> replace_file_contents(const std::string& path, std::string_view bytes) {
  // Comes first, because opening a FIFO or a device can block or have effects of its own.
  if (auto kind = regular_file::check_kind(path); !kind)
    return kind;
  std::string target = path;
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    // Write through the link; a dangling link is followed by open(), which creates its target.
    const auto resolved = real_path(path);
    if (!resolved)
      return write_in_place(path, bytes);
    target = *resolved;
  }
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  // A rename gives the name a new inode, which would leave the other hard links on the old
  // content.
  if (exists && (!S_ISREG(info.st_mode) || info.st_nlink > 1))
    return write_in_place(target, bytes);

  const std::string trimmed = without_trailing_slashes(target);
  const std::size_t slash = trimmed.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : trimmed.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The temporary file sits in the target's own folder because rename() works only within one file
  // system. For "/w/a.txt" the template is "/w/.a.txt.XXXXXX", and mkostemp() fills in the last
  // six characters in place.
  std::string temporary = fmt::format("{}{}.{}.XXXXXX", folder == "." ? "./" : folder, ".", name);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return write_in_place(target, bytes);

  // The error arrives by value, read from errno before close() and unlink() can change it.
  const auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return os_failure(error);
  };
  if (auto wrote = write_all(fd, bytes); !wrote) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return wrote;
  }
  // mkostemp() creates the file with mode 0600, so the mode has to be set. An existing file passes
  // on its own bits; a new one gets what a plain creation would give, 0666 under mask 022 being
  // 0644.
  const mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~creation_mask());
  if (::fchmod(fd, mode) != 0)
    return abandon(errno);
  // Keep the owner where we may (root writing another user's file); elsewhere this fails harmlessly.
  if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid()))
    (void)!::fchown(fd, info.st_uid, info.st_gid);
  // Closed and checked before the rename, so a write error reported this late still leaves the old
  // content in place.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return os_failure(error);
  }
  // The rename swaps the content in one step: a reader opening the path gets the whole old file or
  // the whole new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return os_failure(error);
  }
  return {};
}

Result<std::string> write_file(const std::string& workspace, const WriteFileArgs& args) {
  const std::string full = resolve_path(workspace, args.path);
  if (auto made = create_parent_folders(full); !made)
    return tl::unexpected(made.error());
  // Must be read before the replacement below. A file that is missing or cannot be read as text
  // counts as empty, so the diff is then made against nothing.
  const std::string old_text = read_text_file(full).value_or(std::string());
  std::string diff = generate_diff(old_text, args.content, args.path);
  if (auto written = replace_file_contents(full, args.content); !written)
    return tl::unexpected(written.error());
  // Reached only after a successful write; a failed one returns earlier and leaves the read state
  // alone.
  invalidate_read_state(full);
  return diff;
}

Result<std::string> append_to_file(const std::string& workspace, const AppendToFileArgs& args) {
  const std::string full = resolve_path(workspace, args.path);
  // Appended in place: the bytes already there stay exactly as they are, whatever their encoding.
  auto file = regular_file::open_for_writing(full, O_APPEND);
  if (!file)
    return tl::unexpected(file.error());
  std::string tail;
  tail.reserve(args.content.size() + 1);
  // The newline goes in whatever the file ends with: appending "b" to "a" gives "a", a line break
  // and "b", and an empty file starts with a blank line.
  tail += '\n';
  tail += args.content;
  if (auto wrote = write_all(file->get(), tail); !wrote)
    return tl::unexpected(wrote.error());
  invalidate_read_state(full);
  return fmt::format("Successfully appended to {}", args.path);
}

Result<std::string> create_directory(const std::string& workspace, const CreateDirectoryArgs& args) {
  if (auto made = create_folders(resolve_path(workspace, args.path)); !made)
    return tl::unexpected(made.error());
  return fmt::format("Successfully created directory {}", args.path);
}

Result<std::string> move_file(const std::string& workspace, const MoveFileArgs& args) {
  const std::string source = resolve_path(workspace, args.source_path);
  const std::string destination = resolve_path(workspace, args.dest_path);
  // The rename fails without the destination's folder. Folders made here stay even if the rename
  // then fails.
  if (auto made = create_parent_folders(destination); !made)
    return tl::unexpected(made.error());
  // An existing file at the destination is replaced without asking, and a move to another file
  // system fails, as rename() does not copy.
  if (::rename(source.c_str(), destination.c_str()) != 0)
    return os_failure(errno);
  invalidate_read_state(source);
  invalidate_read_state(destination);
  return fmt::format("Successfully moved {} to {}", args.source_path, args.dest_path);
}

Result<std::string> delete_file(const std::string& workspace, const DeleteFileArgs& args) {
  const std::string full = resolve_path(workspace, args.path);
  struct stat info {};
  // Looks at the link itself, so a dangling link can still be deleted.
  if (::lstat(full.c_str(), &info) != 0)
    return os_failure(errno);
  const auto target = deletion_target(full);
  if (!target)
    return os_failure(errno);
  // Has to stand before the first removal, since remove_tree_at asks nothing and cannot be undone.
  if (auto refusal = refusal_for(*target, workspace))
    return fail_text(std::move(*refusal));

  // The target is absolute and is not "/", which refusal_for has turned down, so there is both a
  // slash and a name after it.
  const std::size_t slash = target->rfind('/');
  const std::string parent = slash == 0 ? "/" : target->substr(0, slash);
  const std::string name = target->substr(slash + 1);
  Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0)
    return os_failure(errno);
  struct stat own {};
  // The kind is asked for through the open parent, and the removal uses the same descriptor, so
  // both act in one folder even if the path above it is renamed meanwhile.
  if (::fstatat(folder.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
    return os_failure(errno);
  if (S_ISDIR(own.st_mode)) {
    if (auto removed = remove_tree_at(folder.get(), name.c_str()); !removed)
      return tl::unexpected(removed.error());
  } else if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    return os_failure(errno);
  }
  invalidate_read_state(full);
  return fmt::format("Successfully deleted {}", args.path);
}

} // namespace morvane::commands::filesystem
