#include "storage/sqlite.hpp"
#include "storage/statement_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

namespace morvane::database {

namespace detail {

struct ConnectionState {
  sqlite3* db = nullptr;
  // Compiled statements kept for reuse, least recently returned first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;

  ~ConnectionState() {
    for (auto& [sql, stmt] : cache)
      sqlite3_finalize(stmt);
    cache.clear();
    if (db)
      sqlite3_close_v2(db);
  }
};

} // namespace detail

namespace {

// Enough for every fixed statement of the message writers and readers; beyond it the oldest is dropped.
constexpr std::size_t kStatementCacheSize = 64;

std::mutex g_disk_full_mutex;
std::shared_ptr<const std::function<void()>> g_disk_full_listener; // guarded by g_disk_full_mutex

ErrorKind kind_of(int rc) {
  return (rc & 0xff) == SQLITE_FULL ? ErrorKind::disk_full : ErrorKind::other;
}

// Tells the listener when `rc` says the disk is full; other failures pass unseen.
void note_failure(int rc) {
  if (kind_of(rc) != ErrorKind::disk_full)
    return;
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(g_disk_full_mutex);
    listener = g_disk_full_listener;
  }
  if (listener)
    (*listener)();
}

std::atomic<void (*)()> g_commit_listener{nullptr};

std::mutex g_folder_problem_mutex;
std::atomic<bool> g_folder_problem_set{false};
std::optional<std::string> g_folder_problem_text;                       // guarded by g_folder_problem_mutex
std::shared_ptr<const std::function<void()>> g_folder_problem_listener; // guarded by g_folder_problem_mutex

// The failure of a statement that ended with `rc`: SQLite's `text`, or, for a write refused on a data folder that
// cannot be written, what start-up said of the folder.
tl::unexpected<Error> failure(int rc, std::string text) {
  if ((rc & 0xff) == SQLITE_READONLY) {
    if (auto said = data_folder_problem_noted())
      return fail_text(std::move(*said));
  }
  note_failure(rc);
  return fail_text(std::move(text), kind_of(rc));
}

tl::unexpected<Error> sqlite_error(sqlite3* db) {
  return failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// A path as an SQLite URI's file name: every byte but the plainest percent-encoded.
std::string uri_of(const std::filesystem::path& file) {
  std::string uri = "file:";
  for (const unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

const char* type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "Integer";
  case SQLITE_FLOAT:
    return "Real";
  case SQLITE_TEXT:
    return "Text";
  case SQLITE_BLOB:
    return "Blob";
  default:
    return "Null";
  }
}

} // namespace

void set_data_folder_problem(std::string text) {
  std::lock_guard lock(g_folder_problem_mutex);
  g_folder_problem_text = std::move(text);
  g_folder_problem_set.store(true, std::memory_order_release);
}

bool data_folder_problem_set() noexcept {
  return g_folder_problem_set.load(std::memory_order_acquire);
}

void set_data_folder_listener(std::function<void()> listener) {
  auto shared = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  std::lock_guard lock(g_folder_problem_mutex);
  g_folder_problem_listener = std::move(shared);
}

std::optional<std::string> data_folder_problem() {
  std::lock_guard lock(g_folder_problem_mutex);
  return g_folder_problem_text;
}

std::optional<std::string> data_folder_problem_noted() {
  std::optional<std::string> text;
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(g_folder_problem_mutex);
    text = g_folder_problem_text;
    listener = g_folder_problem_listener;
  }
  if (text && listener)
    (*listener)();
  return text;
}

void set_commit_listener(void (*listener)()) {
  g_commit_listener.store(listener);
}

void set_disk_full_listener(std::function<void()> listener) {
  auto shared = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  std::lock_guard lock(g_disk_full_mutex);
  g_disk_full_listener = std::move(shared);
}

void configure_sqlite() {
  static const bool configured = [] {
    // No page cache starts with a block for twenty pages: SQLite writes through such a block in full when the
    // cache is made, and every connection and every temporary table of a statement (a sort, a union) makes one. At
    // the start that was most of the pages the process touched for its database, each one a page fault. Pages are
    // then taken one by one as they are read.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& file, Mode mode) {
  configure_sqlite();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= mode == Mode::read_write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const std::string name = mode == Mode::immutable ? uri_of(file) + "?immutable=1" : file.string();
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  auto state = std::make_unique<detail::ConnectionState>();
  state->db = db;
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fail_text(std::move(message), kind_of(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  return Connection(std::move(state));
}

sqlite3* Connection::handle() const {
  return state_ ? state_->db : nullptr;
}

Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(state_->db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(state_->db);
    sqlite3_free(message);
    return failure(rc, std::move(text));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK)
    return sqlite_error(state_->db);
  if (!stmt)
    return fail_text(std::string(kNoStatementText));
  return Statement(stmt, state_.get(), false);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto& cache = state_->cache;
  auto found = std::find_if(cache.rbegin(), cache.rend(), [&](const auto& entry) { return entry.first == sql; });
  if (found != cache.rend()) {
    Statement statement(found->second, state_.get(), true);
    statement.cache_key_ = std::move(found->first);
    cache.erase(std::next(found).base());
    return statement;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK)
    return sqlite_error(state_->db);
  if (!stmt)
    return fail_text(std::string(kNoStatementText));
  Statement statement(stmt, state_.get(), true);
  statement.cache_key_ = std::string(sql);
  return statement;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(state_->db);
}
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(state_->db);
}
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(state_->db) == 0;
}
std::string Connection::last_error_message() const {
  return sqlite3_errmsg(state_->db);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_), cached_(other.cached_),
      bind_error_(other.bind_error_), cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = other.owner_;
    cached_ = other.cached_;
    bind_error_ = other.bind_error_;
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  if (!stmt_)
    return;
  if (cached_ && owner_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    auto& cache = owner_->cache;
    if (cache.size() >= kStatementCacheSize) {
      sqlite3_finalize(cache.front().second);
      cache.erase(cache.begin());
    }
    cache.emplace_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0)
    bind_error_ = rc;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; the empty text must stay text.
  const char* data = text.data() ? text.data() : "";
  note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A null data pointer would bind NULL; the empty blob must stay a blob.
  const char* data = bytes.data() ? bytes.data() : "";
  note_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) {
    int rc = std::exchange(bind_error_, 0);
    return fail("failed to bind a parameter: {}", sqlite3_errstr(rc));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  // The message belongs to the connection; read it before the reset below can replace it.
  std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return failure(rc, std::move(message));
}

Result<void> Statement::run() {
  while (true) {
    auto row = MORVANE_TRY(step());
    if (!row)
      break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}
void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
  case SQLITE_INTEGER:
    return ColumnType::Integer;
  case SQLITE_FLOAT:
    return ColumnType::Real;
  case SQLITE_TEXT:
    return ColumnType::Text;
  case SQLITE_BLOB:
    return ColumnType::Blob;
  default:
    return ColumnType::Null;
  }
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}
std::string Statement::text(int column) const {
  return std::string(text_view(column));
}

std::string_view Statement::text_view(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  if (!data)
    return {};
  return std::string_view(reinterpret_cast<const char*>(data),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

tl::unexpected<Error> Statement::type_error(int column) const {
  return fail("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, column)), column,
              column_name(column));
}

Result<std::string> Statement::get_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return type_error(column);
  return text(column);
}

Result<std::optional<std::string>> Statement::get_optional_text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL)
    return std::optional<std::string>();
  if (type != SQLITE_TEXT)
    return type_error(column);
  return std::optional<std::string>(text(column));
}

Result<std::int64_t> Statement::get_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return type_error(column);
  return int64(column);
}

Result<std::optional<std::int64_t>> Statement::get_optional_int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL)
    return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER)
    return type_error(column);
  return std::optional<std::int64_t>(int64(column));
}

Result<double> Statement::get_double(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return type_error(column);
  return real(column);
}

Result<std::optional<double>> Statement::get_optional_double(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL)
    return std::optional<double>();
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return type_error(column);
  return std::optional<double>(real(column));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  MORVANE_TRY(connection.execute_batch(sql));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after some errors; then there is nothing to undo.
  if (connection_ && connection_->in_transaction())
    (void)connection_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection)
    return fail_text("the transaction has ended already");
  auto committed = connection->execute_batch("COMMIT");
  if (!committed && connection->in_transaction())
    (void)connection->execute_batch("ROLLBACK");
  if (committed)
    if (auto* listener = g_commit_listener.load(std::memory_order_relaxed))
      listener();
  return committed;
}

Result<void> Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection)
    return fail_text("the transaction has ended already");
  if (!connection->in_transaction())
    return {};
  return connection->execute_batch("ROLLBACK");
}

// ---- Savepoint ----

// One fixed name serves every level: RELEASE and ROLLBACK TO act on the innermost savepoint of that name,
// and these objects always end innermost first.
Result<Savepoint> Savepoint::begin(Connection& connection) {
  const bool outermost = !connection.in_transaction();
  // Cached: writers open one per sub-table of every message they save.
  MORVANE_TRY(connection.execute("SAVEPOINT morvane_step"));
  return Savepoint(connection, outermost);
}

Savepoint::~Savepoint() {
  if (connection_)
    (void)rollback();
}

Result<void> Savepoint::release() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection)
    return fail_text("the savepoint has ended already");
  auto released = connection->execute("RELEASE morvane_step");
  if (!released) {
    // The savepoint is still open (and with it, for the outermost one, the transaction its release was to commit).
    if (outermost_)
      (void)connection->execute_batch("ROLLBACK");
    else
      (void)connection->execute_batch("ROLLBACK TO morvane_step; RELEASE morvane_step");
  }
  return released;
}

Result<void> Savepoint::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection)
    return fail_text("the savepoint has ended already");
  // SQLite may have rolled the whole transaction back on its own after some errors (a full disk among them); then
  // the savepoint is gone and there is nothing to undo.
  if (!connection->in_transaction())
    return {};
  auto undone = connection->execute_batch("ROLLBACK TO morvane_step; RELEASE morvane_step");
  if (outermost_ && connection->in_transaction())
    (void)connection->execute_batch("ROLLBACK");
  return undone;
}

} // namespace morvane::database
