#include "system/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "providers/app_client.hpp"
#include "settings/settings_dir.hpp"
#include "settings/store.hpp"
#include "shell/data_reset.hpp"
#include "workspace/child_process.hpp"

namespace morvane::commands::system {

namespace fs = std::filesystem;

namespace {

// The largest file an install copies or unpacks: room for any program, and a stop for a file that never ends.
constexpr std::uint64_t kInstallFileLimit = 2'000'000'000;

std::string error_text(const std::error_code& error) {
  return os_error_text(error.value());
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A stored name is one plain path component, so nothing outside `tools` or `bin` can be named.
Result<void> check_stored_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail("Invalid tool name: {}", name);
  return {};
}

bool exists_following(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Copies `source` to `destination` through a temporary file beside it, renamed over the destination: a link
// standing there is replaced, not followed. The copy keeps the source's permission bits. Only a regular file up to
// the install limit is read (a device or a FIFO would never end, or never begin).
Result<void> copy_replacing(const fs::path& source, const fs::path& destination) {
  struct stat info {};
  const Descriptor in = MORVANE_TRY(regular_file::open_checked(source.string(), kInstallFileLimit, info));
  std::string temporary_name = destination.string() + ".partial-XXXXXX";
  int raw = ::mkostemp(temporary_name.data(), O_CLOEXEC);
  if (raw < 0)
    return fail_text(os_error_text(errno));
  Descriptor out(raw);
  auto abandon = [&](Error error) {
    ::unlink(temporary_name.c_str());
    return tl::unexpected(std::move(error));
  };
  if (auto copied =
          regular_file::read_from(source.string(), in.get(), kInstallFileLimit,
                                  [&](std::string_view piece) { return regular_file::write_all(out.get(), piece); });
      !copied)
    return abandon(std::move(copied.error()));
  if (::fchmod(out.get(), info.st_mode & 07777) != 0 || ::rename(temporary_name.c_str(), destination.c_str()) != 0)
    return abandon(Error(os_error_text(errno)));
  return {};
}

Result<void> make_executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0)
    return fail_text(os_error_text(errno));
  return {};
}

Result<void> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return fail_text(error_text(error));
  return {};
}

// True when `path`, links resolved, lies inside `root` (also resolved).
bool stays_inside(const fs::path& root, const fs::path& path) {
  std::error_code error;
  auto resolved_root = fs::canonical(root, error);
  if (error)
    return false;
  auto resolved = fs::weakly_canonical(path, error);
  if (error)
    return false;
  auto [mismatch, _] = std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  return mismatch == resolved_root.end();
}

} // namespace

Result<fs::path> data_folder_of(const shell::AppHandle& app) {
  auto folder = app.data_folder();
  if (!folder)
    return fail_text("Failed to get app data dir: no home folder is known");
  return *folder;
}

Result<std::string> get_app_data_dir(const shell::AppHandle& app) {
  auto folder = MORVANE_TRY(data_folder_of(app));
  return utf8_lossy(folder.string());
}

void remove_reset_files(const fs::path& data_folder, bool with_database) {
  for (const char* name : {"settings.json.bak", "settings.json"})
    remove_quietly(data_folder / name);
  if (!with_database)
    return;
  // The log and the shared-memory index go before the database file: a program killed in between must not find
  // an old write-ahead log beside a new, empty database, whose first opening would replay the old pages into it.
  // Left the other way round, the old file stays whole (less what its log held) and the next reset removes it.
  const fs::path database = data_folder / "app.db";
  remove_quietly(database.string() + "-wal");
  remove_quietly(database.string() + "-shm");
  remove_quietly(database);
}

Result<void> clear_data_files(const fs::path& data_folder, const ClearDataOptions& options) {
  const user_settings::AppData app{data_folder};
  if (options.delete_credentials) {
    MORVANE_TRY(user_settings::store::delete_settings_file(app, "credentials.enc"));
  }
  if (options.delete_mcp_servers) {
    MORVANE_TRY(user_settings::store::delete_settings_file(app, "mcp_servers.json"));
  }
  if (options.delete_workspace_profiles) {
    auto settings = MORVANE_TRY(user_settings::get_settings_dir(app));
    const fs::path profiles = settings / "profiles";
    std::error_code error;
    if (fs::exists(fs::symlink_status(profiles, error))) {
      fs::remove_all(profiles, error);
      if (error)
        return fail("Failed to remove profiles directory: {}", error_text(error));
    }
  }
  if (options.delete_preferences) {
    MORVANE_TRY(user_settings::store::delete_settings_file(app, "preferences.json"));
  }
  // A flag that says keep keeps: the chats go only when the user chose to remove them.
  remove_reset_files(data_folder, options.delete_database);
  return {};
}

void nuke_data_files(const fs::path& data_folder) {
  remove_reset_files(data_folder, true);
  std::error_code ignored;
  fs::remove_all(data_folder / "user_settings", ignored);
}

namespace {

// No run may go on writing into the data being removed (its rows, its worktrees) until the restart ends it.
void stop_all_runs(const shell::AppHandle& app) {
  if (auto client = app.try_state<providers::AppClient>()) {
    client->runs->abort_all();
    client->requests->abort_all();
  }
}

} // namespace

Result<void> nuke_all_data(const shell::AppHandle& app) {
  auto folder = MORVANE_TRY(data_folder_of(app));
  stop_all_runs(app);
  shell::begin_data_reset(app);
  nuke_data_files(folder);
  app.request_restart();
  return {};
}

Result<void> clear_selected_data(const shell::AppHandle& app, const ClearDataOptions& options) {
  auto folder = MORVANE_TRY(data_folder_of(app));
  stop_all_runs(app);
  shell::begin_data_reset(app);
  MORVANE_TRY(clear_data_files(folder, options));
  if (options.restart)
    app.request_restart();
  else
    app.exit(0);
  return {};
}

Result<std::vector<SideloadedTool>> list_sideloaded_tools(const fs::path& data_folder) {
  std::vector<SideloadedTool> tools;
  std::error_code error;
  fs::directory_iterator entries(data_folder / "tools", error);
  if (error)
    return tools;
  for (const auto& entry : entries) {
    std::error_code kind_error;
    if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error))
      continue;
    tools.push_back(SideloadedTool{utf8_lossy(entry.path().filename().string()), utf8_lossy(entry.path().string())});
  }
  return tools;
}

Result<void> delete_sideloaded_tool(const fs::path& data_folder, const std::string& name) {
  MORVANE_TRY(check_stored_name(name));
  const fs::path folder = data_folder / "tools" / name;
  std::error_code error;
  auto status = fs::symlink_status(folder, error);
  if (error || !fs::is_directory(status))
    return {};
  fs::remove_all(folder, error);
  if (error)
    return fail_text(error_text(error));
  return {};
}

Result<std::string> sideload_archive(const fs::path& data_folder, const std::string& source_path,
                                     const std::string& binary_name, const CancellationToken& token) {
  MORVANE_TRY(check_stored_name(binary_name));
  const fs::path target = data_folder / "tools" / binary_name;
  if (!exists_following(target)) {
    MORVANE_TRY(create_folders(target));
  }
  if (!exists_following(source_path))
    return fail("Source archive not found at: {}", source_path);
  // The archive is opened and checked here and read by bsdtar as its standard input: a FIFO or a device is refused
  // at once, and nothing swapped in after the check is read.
  struct stat info {};
  const Descriptor archive = MORVANE_TRY(regular_file::open_checked(source_path, kInstallFileLimit, info));
  const bool gzip = source_path.ends_with(".gz") || source_path.ends_with(".tgz");
  // bsdtar reads tar of any compression and zip alike. Its defaults refuse "..", absolute paths and extraction
  // through a link; no option that lifts them (-P) is ever passed.
  workspace_executor::ProcessSpec tar;
  tar.argv = {"bsdtar", gzip ? "-xzf" : "-xf", "-", "-C", target.string()};
  tar.standard_input = archive.get();
  auto extracted = workspace_executor::collect_output(tar, token);
  if (!extracted)
    return fail("Failed to run tar: {}", os_error_text(extracted.error()));
  if (workspace_executor::exit_code_of(extracted->wait_status) != 0)
    return fail("Tar extraction failed: {}", utf8_lossy(extracted->err));
  workspace_executor::ProcessSpec chmod;
  chmod.argv = {"chmod", "-R", "755", "--", target.string()};
  (void)workspace_executor::collect_output(chmod, token);
  return fmt::format("Successfully extracted tool '{}' to: {}", binary_name, utf8_lossy(target.string()));
}

Result<std::string> sideload_binary(const fs::path& data_folder, const std::string& source_path,
                                    const std::string& binary_name) {
  MORVANE_TRY(check_stored_name(binary_name));
  std::error_code error;
  if (!exists_following(source_path))
    return fail("Source path not found at: {}", source_path);
  const fs::path source(source_path);
  if (fs::is_directory(source, error)) {
    const fs::path target = data_folder / "tools" / binary_name;
    if (!exists_following(target)) {
      MORVANE_TRY(create_folders(target));
    }
    fs::recursive_directory_iterator walk(source, error);
    if (error)
      return fail_text(error_text(error));
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
      if (error)
        return fail_text(error_text(error));
      const fs::path relative = walk->path().lexically_relative(source);
      const fs::path destination = target / relative;
      // A link already inside the tool folder (from an unpacked archive) must not carry a copy outside it.
      if (!stays_inside(target, destination.parent_path()))
        return fail("Refusing to write outside the tool folder: {}", utf8_lossy(relative.string()));
      // A link is copied as the file it names only when that file lies in the source folder: a link out of it
      // would bring in whatever it points at (another user's file, a system program made executable here). A
      // linked folder is not walked into.
      if (walk->is_symlink(error) && (walk->is_directory(error) || !stays_inside(source, walk->path())))
        continue;
      if (walk->is_directory(error) && !walk->is_symlink(error)) {
        if (fs::is_symlink(fs::symlink_status(destination, error)))
          return fail("Refusing to write outside the tool folder: {}", utf8_lossy(relative.string()));
        MORVANE_TRY(create_folders(destination));
        continue;
      }
      MORVANE_TRY(copy_replacing(walk->path(), destination));
      bool in_bin = std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == "bin"; });
      if (in_bin || relative.filename() == binary_name) {
        MORVANE_TRY(make_executable(destination));
      }
    }
    if (error)
      return fail_text(error_text(error));
    return fmt::format("Successfully installed tool folder '{}' to internal storage.", binary_name);
  }
  const fs::path bin = data_folder / "bin";
  if (!exists_following(bin)) {
    MORVANE_TRY(create_folders(bin));
  }
  const fs::path destination = bin / binary_name;
  MORVANE_TRY(copy_replacing(source, destination));
  MORVANE_TRY(make_executable(destination));
  return fmt::format("Successfully installed binary '{}' to internal storage.", binary_name);
}

} // namespace morvane::commands::system
