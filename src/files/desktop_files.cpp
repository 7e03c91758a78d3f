/*
 * Saves content through a save dialog, picks folders, changes the process's working directory and
 * reports what the process can do with a path. save_as settles the file name and the bytes,
 * creates missing parent folders and replaces the chosen file, in that order, so a failure before
 * the last step leaves the file unwritten. Dialog cancellation is an ordinary result and not an
 * error. check_fs_access works the other way from the rest: it goes on after a failed step and
 * returns the failure as text.
 */
#include "files/desktop_files.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "files/filesystem.hpp"
#include "workspace/known_hosts.hpp"
#include "workspace/path_checks.hpp"
#include "json/writer.hpp"

namespace morvane::commands::filesystem {

namespace {

using json = nlohmann::json;

// A bare file name has no parent and needs nothing. Folders that exist already are no error, and
// the error_code overload turns a failing system call into a Result instead of an exception.
Result<void> create_parents(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  if (parent.empty())
    return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error)
    return fail_text(os_error_text(error.value()));
  return {};
}

} // namespace

// An explicit file name wins, even an empty one. Otherwise the last path segment of the address is
// used, without decoding percent escapes; an address ending in "/" gives nothing.
std::optional<std::string> proposed_file_name(const SaveAsArgs& args) {
  if (args.filename)
    return *args.filename;
  if (!args.url)
    return std::nullopt;
  std::string_view url = *args.url;
  // The query goes before the search for a slash: "/files/b.zip?x=1/2" must give "b.zip" and not
  // "2".
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty())
    return std::nullopt;
  return std::string(last);
}

// Each limit belongs to the smaller unit: 1024 gives "1024 bytes", 1536 gives "1.50 KB" and
// 1048576 gives "1024.00 KB".
std::string size_text(std::size_t bytes) {
  if (bytes <= 1024)
    return fmt::format("{} bytes", bytes);
  if (bytes <= 1024 * 1024)
    return fmt::format("{:.2f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

Result<std::string> save_as(const shell::AppHandle& app, const SaveAsArgs& args,
                            const std::optional<std::string>& downloaded) {
  // Checked before the dialog opens, so the user is not asked for a place to put nothing. An
  // address alone does not count: its bytes have to arrive in `downloaded`.
  if (!args.content && !args.base64_data && !downloaded)
    return fail_text("No content provided. Must specify one of: 'content' (text), 'base64_data' (binary), or 'url' "
                     "(download).");
  shell::SaveDialogOptions options;
  options.title = args.title.value_or("Save As...");
  options.default_name = proposed_file_name(args).value_or("");
  if (args.filters) {
    for (const auto& filter : *args.filters)
      options.filters.push_back(shell::FileFilter{filter.name, filter.extensions});
  }
  auto chosen = app.save_dialog(options);
  if (!chosen)
    return morvane::json::write_compact(
        json{{"message", "User cancelled the save dialog."}, {"path", nullptr}, {"status", "cancelled"}});

  std::string bytes;
  // Downloaded bytes come first, then base64, then text. The check at the top means that `content`
  // is set when the last branch reads it.
  if (downloaded) {
    bytes = *downloaded;
  } else if (args.base64_data) {
    auto decoded = base64_decode(*args.base64_data, LeftoverBits::ignored);
    if (!decoded)
      return fail_text("Failed to decode base64 data: not padded standard base64 (A-Z, a-z, 0-9, '+', '/', '=')");
    bytes = std::move(*decoded);
  } else {
    bytes = *args.content;
  }
  if (auto made = create_parents(*chosen); !made)
    return fail("Failed to create directory: {}", made.error().message);
  const std::string path = chosen->string();
  if (auto written = regular_file::replace(path, bytes); !written)
    return fail("Failed to write file: {}", written.error().message);
  // Only the reported path is made valid UTF-8. The file was written under the original bytes, so
  // the two can differ for an unusual name.
  const std::string shown = utf8_lossy(path);
  return morvane::json::write_compact(json{{"message", fmt::format("File saved successfully to: {}", shown)},
                                           {"path", shown},
                                           {"size", size_text(bytes.size())},
                                           {"status", "success"}});
}

Result<std::optional<std::string>> choose_folder(const shell::AppHandle& app, const std::string& window,
                                                 const std::optional<std::string>& title,
                                                 const std::optional<std::string>& default_path) {
  shell::FolderDialogOptions options;
  options.title = title.value_or("Choose a folder");
  if (default_path && !default_path->empty())
    options.default_folder = *default_path;
  options.parent_window = window;
  auto chosen = MORVANE_TRY(app.folder_dialog(options));
  // Cancelling succeeds with an empty optional, which callers must tell apart from a failed
  // dialog.
  if (!chosen)
    return std::optional<std::string>{};
  return std::optional<std::string>{utf8_lossy(chosen->string())};
}

Result<std::string> set_native_cwd(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail("Error: Path does not exist: {}", path);
  // Changes the directory for all threads of the process. A regular file passes the stat above and
  // is refused here.
  if (::chdir(path.c_str()) != 0)
    return fail("Failed to set CWD to {}: {}", path, os_error_text(errno));
  return fmt::format("Native process CWD set to: {}", path);
}

std::string check_fs_access(const std::string& workspace, const std::string& path) {
  // Without a workspace a relative path would resolve against the filesystem root, where the write test must not
  // land.
  if (trim_unicode_space(workspace).empty())
    return fmt::format("Diagnostics for: {}\n❌ No workspace: the workspace path is empty; nothing was checked\n", path);
  const std::string target = resolve_path(workspace, path);
  std::string report = fmt::format("Diagnostics for: {}\n", target);
  // With an error code, a working directory that cannot be read only leaves its line out of the
  // report.
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (!error)
    report += fmt::format("ℹ️ Process CWD: {}\n", utf8_lossy(cwd.string()));
  report += fmt::format("ℹ️ Workspace Path Arg: {}\n", workspace);

  if (DIR* dir = ::opendir(target.c_str())) {
    std::size_t entries = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..")
        ++entries;
    }
    ::closedir(dir);
    report += fmt::format("✅ Read OK: Found {} entries\n", entries);
  } else {
    report += fmt::format("❌ Read Failed: {}\n", os_error_text(errno));
  }

  // The test file is made inside the target, so a target that is not a folder fails this step too.
  // O_NOFOLLOW refuses a symbolic link of that name instead of writing through it.
  const std::string test_file = (std::filesystem::path(target) / ".velvet_access_test").string();
  // Through the shared writer: a FIFO or a device of that name is refused at once instead of waited on or written.
  auto written =
      regular_file::open_for_writing(test_file, O_TRUNC | O_NOFOLLOW).and_then([](Descriptor&& file) -> Result<void> {
        MORVANE_TRY(regular_file::write_all(file.get(), "test"));
        // Closed by hand because close can report a write error that the destructor could not
        // return. release() gives up ownership first, so the descriptor is not closed twice.
        if (::close(file.release()) != 0)
          return fail_text(os_error_text(errno));
        return {};
      });
  if (!written) {
    report += fmt::format("❌ Write Failed: {}\n", written.error().message);
  } else {
    report += "✅ Write OK: Created test file\n";
    if (::unlink(test_file.c_str()) == 0)
      report += "✅ Delete OK: Removed test file\n";
    else
      report += fmt::format("❌ Delete Failed: {}\n", os_error_text(errno));
  }

  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    report += fmt::format("❌ Metadata Failed: {}\n", os_error_text(errno));
  } else {
    // True only when owner, group and others all lack the write bit: 0444 is read-only, 0644 is
    // not. This reads the mode alone; whether this process can write is what the test file shows.
    const bool read_only = (info.st_mode & 0222) == 0;
    report += fmt::format("ℹ️ Metadata: IsDir: {}, ReadOnly: {}\n", S_ISDIR(info.st_mode) ? "true" : "false",
                          read_only ? "true" : "false");
  }
  return report;
}

} // namespace morvane::commands::filesystem
