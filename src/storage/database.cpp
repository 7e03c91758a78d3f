#include "storage/database.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/paths.hpp"
#include "core/time.hpp"
#include "storage/schema.hpp"
#include "storage/vec_extension.hpp"

namespace morvane::database {

namespace {

// Set once and never replaced or freed: connections lent from it may be in use until the process ends.
std::atomic<Pool*> g_pool{nullptr};

// The file holds every chat, so it is private to the user from the moment it exists; SQLite gives the
// write-ahead log and shared-memory files the same mode.
Result<void> make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("failed to open {}: {}", file.string(), std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  int saved = errno;
  ::close(fd);
  if (rc != 0)
    return fail("failed to make {} private: {}", file.string(), std::strerror(saved));
  return {};
}

} // namespace

Result<std::filesystem::path> get_db_path() {
  auto folder = paths::data_folder();
  if (!folder)
    return fail("failed to get app data dir: {}", "neither XDG_DATA_HOME nor a home folder is known");
  std::error_code error;
  if (!std::filesystem::exists(*folder, error)) {
    errno = 0;
    if (!paths::create_private_folder(*folder)) {
      return fail("failed to create app data dir: {}: {}", folder->string(),
                  errno ? std::strerror(errno) : "unknown error");
    }
  }
  return *folder / kDatabaseFileName;
}

namespace {

// Readies the file and answers the connection that did it, still open: start-up hands it to the pool, which then
// neither opens the file again nor reads its layout a second time.
Result<Connection> ready_file(const std::filesystem::path& file) {
  if (auto registered = register_vec_extension(); !registered)
    return tl::unexpected(registered.error());
  if (auto made = make_private_file(file); !made)
    return tl::unexpected(made.error());

  auto connection = MORVANE_TRY(Connection::open(file));
  MORVANE_TRY(connection.execute_batch("PRAGMA journal_mode=WAL;"));
  MORVANE_TRY(connection.execute_batch("PRAGMA synchronous=NORMAL;"));

  // A file that cannot be inspected counts as current, so that it is never reset; creating then fails as reading it
  // did.
  auto layout = schema::read_layout(connection);
  if (layout && schema::needs_reset(*layout)) {
    auto backup = file;
    backup += ".before-reset-" + std::to_string(time::unix_millis());
    MORVANE_TRY(schema::reset(connection, backup));
    layout = schema::read_layout(connection);
  }
  MORVANE_TRY(schema::create(connection, MORVANE_TRY(std::move(layout))));
  // A process leaves its connections open when it ends, and with them its write-ahead log: copied into the file and
  // emptied here, as closing the last connection would, so that the next start does not read all of it through
  // again. While another process uses the file this does not wait for it, and what could not be copied stays in the
  // log; a failure loses nothing either.
  sqlite3_busy_timeout(connection.handle(), 0);
  (void)sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMillis);
  return connection;
}

Result<void> install_pool(const std::filesystem::path& file, std::optional<Connection> first,
                          const CancellationToken& token, const PoolSettings& settings = {}) {
  if (g_pool.load(std::memory_order_acquire))
    return {};
  auto pool = MORVANE_TRY(Pool::open(file, settings, token, std::move(first)));
  Pool* expected = nullptr;
  // Two first callers may race; the first pool installed stays and the other is discarded.
  if (g_pool.compare_exchange_strong(expected, pool.get(), std::memory_order_acq_rel))
    (void)pool.release();
  return {};
}

} // namespace

Result<void> initialize_database_file(const std::filesystem::path& file) {
  MORVANE_TRY(ready_file(file));
  return {};
}

Result<void> init_pool(const CancellationToken& token) {
  if (g_pool.load(std::memory_order_acquire))
    return {};
  auto file = MORVANE_TRY(get_db_path());
  return install_pool(file, std::nullopt, token);
}

namespace {

bool refused(int error) {
  return error == EROFS || error == EACCES || error == EPERM;
}

// Why `folder` could not be made: the nearest folder above it that exists refuses to be written (0 when it does not).
int creation_refusal(std::filesystem::path folder) {
  std::error_code ignored;
  while (!std::filesystem::exists(folder, ignored) && folder.has_parent_path() && folder != folder.parent_path())
    folder = folder.parent_path();
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// What keeps the data folder of `file` from being written, or the file from being read, said for the user; none
// when nothing does (the failure was another). `readable`: the file is there and can be read.
struct FolderProblem {
  std::string text;
  bool readable = false;
};

std::optional<FolderProblem> folder_problem(const std::filesystem::path& file) {
  const std::string folder = file.parent_path().string();
  int write_error = 0;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    write_error = errno;
  } else if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd < 0) {
    write_error = errno;
  } else {
    ::close(fd);
  }
  if (!refused(write_error))
    return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int read_error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    ::close(fd);
    return FolderProblem{fmt::format("The data folder at {} cannot be written ({}): saved chats can still be read, "
                                     "but nothing new is saved until it can be written.",
                                     folder, std::strerror(write_error)),
                         true};
  }
  if (read_error == ENOENT)
    return FolderProblem{fmt::format("The data folder at {} cannot be written ({}): nothing can be saved until it "
                                     "can be written.",
                                     folder, std::strerror(write_error))};
  return FolderProblem{fmt::format("The data folder at {} cannot be read ({}): no chat can be shown or saved until it "
                                   "can be read.",
                                   folder, std::strerror(read_error))};
}

// The pool over a file that can be read but not written: the file as it is with its write-ahead log when SQLite can
// read that, else as a file nothing changes. False when neither opens.
bool install_read_only_pool(const std::filesystem::path& file, const CancellationToken& token) {
  for (const auto mode : {Connection::Mode::read_only, Connection::Mode::immutable}) {
    auto connection = Connection::open(file, mode);
    if (!connection || !connection->execute_batch("SELECT count(*) FROM sqlite_master"))
      continue;
    PoolSettings settings;
    settings.mode = mode;
    if (install_pool(file, std::move(*connection), token, settings))
      return true;
  }
  return false;
}

} // namespace

Result<void> initialize_database(const CancellationToken& token) {
  auto file = get_db_path();
  if (!file) {
    // A data folder that cannot even be made: start-up goes on, and every use of the database says why.
    if (auto folder = paths::data_folder()) {
      if (const int refusal = creation_refusal(*folder); refused(refusal)) {
        set_data_folder_problem(
            fmt::format("The data folder at {} cannot be written ({}): nothing can be saved until it can be written.",
                        folder->string(), std::strerror(refusal)));
        return {};
      }
    }
    return tl::unexpected(file.error());
  }
  // On a full disk what is stored can still be read: start-up goes on, and each write fails with SQLite's own
  // text (the disk-full listener hears of it). On a data folder that cannot be written (a read-only file system, a
  // file or folder of another user) it goes on too: what can be read is read, and every write (or, when nothing can
  // be read, every use) fails saying why. Any other failure ends start-up.
  auto ready = ready_file(*file);
  if (!ready && !ready.error().is(ErrorKind::disk_full)) {
    auto problem = folder_problem(*file);
    if (!problem)
      return tl::unexpected(ready.error());
    set_data_folder_problem(problem->text);
    if (problem->readable)
      (void)install_read_only_pool(*file, token);
    return {};
  }
  std::optional<Connection> first;
  if (ready)
    first.emplace(std::move(*ready));
  return install_pool(*file, std::move(first), token);
}

Result<PooledConnection> get_connection(const CancellationToken& token) {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (!pool) {
    // Start-up found no file it could open: every use says why instead of trying again.
    if (auto problem = data_folder_problem_noted())
      return fail_text(std::move(*problem));
    MORVANE_TRY(init_pool(token));
    pool = g_pool.load(std::memory_order_acquire);
  }
  // Every use of a database that cannot be written reminds whoever listens (the interface, at most every 30
  // seconds): a window opened later learns of it with its first reads, before any write fails.
  if (data_folder_problem_set())
    (void)data_folder_problem_noted();
  return pool->get(token);
}

Pool* installed_pool() noexcept {
  return g_pool.load(std::memory_order_acquire);
}

bool has_column(Connection& connection, std::string_view table, std::string_view column) {
  // The table-valued form of the pragma takes the table name as a bound value.
  auto statement = connection.prepare("SELECT name FROM pragma_table_info(?)");
  if (!statement)
    return false;
  statement->bind(1, table);
  while (true) {
    auto row = statement->step();
    if (!row || !*row)
      return false;
    if (statement->column_type(0) == ColumnType::Text && statement->text_view(0) == column)
      return true;
  }
}

} // namespace morvane::database
