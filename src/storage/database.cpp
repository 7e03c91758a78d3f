#include "storage/database.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<void> initialize_database_file(const std::filesystem::path& file) {
  if (auto registered = register_vec_extension(); !registered)
    return registered;
  if (auto made = make_private_file(file); !made)
    return made;

  auto connection = MORVANE_TRY(Connection::open(file));
  if (auto wal = connection.execute_batch("PRAGMA journal_mode=WAL;"); !wal)
    return wal;
  if (auto sync = connection.execute_batch("PRAGMA synchronous=NORMAL;"); !sync)
    return sync;

  if (schema::needs_reset(connection)) {
    auto backup = file;
    backup += ".before-reset-" + std::to_string(time::unix_millis());
    if (auto reset = schema::reset(connection, backup); !reset)
      return reset;
  }
  return schema::create(connection);
}

Result<void> init_pool(const CancellationToken& token) {
  if (g_pool.load(std::memory_order_acquire))
    return {};
  auto file = MORVANE_TRY(get_db_path());
  auto pool = MORVANE_TRY(Pool::open(file, PoolSettings{}, token));
  Pool* expected = nullptr;
  // Two first callers may race; the first pool installed stays and the other is discarded.
  if (g_pool.compare_exchange_strong(expected, pool.get(), std::memory_order_acq_rel))
    (void)pool.release();
  return {};
}

Result<void> initialize_database(const CancellationToken& token) {
  auto file = MORVANE_TRY(get_db_path());
  // On a full disk what is stored can still be read: start-up goes on, and each write fails with SQLite's own
  // text (the disk-full listener hears of it). Any other failure ends start-up.
  if (auto ready = initialize_database_file(file); !ready && !ready.error().is(ErrorKind::disk_full))
    return ready;
  return init_pool(token);
}

Result<PooledConnection> get_connection(const CancellationToken& token) {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (!pool) {
    MORVANE_TRY(init_pool(token));
    pool = g_pool.load(std::memory_order_acquire);
  }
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
