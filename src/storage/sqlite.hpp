#pragma once

// A small RAII layer over the SQLite C API: a connection, prepared statements with bound parameters,
// transactions and savepoints. Values always travel as bound parameters; SQL text is fixed text written in
// the source. A failure's text is SQLite's own message for it (for example "FOREIGN KEY constraint failed"),
// which the storage commands pass to the interface unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::database {

// How long a connection waits for another one's lock before its statement fails as busy.
inline constexpr int kBusyTimeoutMillis = 5000;

class Statement;
struct FirstRow;

namespace detail {
struct ConnectionState;
}

// The text of a query that must return one row and found none.
inline constexpr const char* kNoRowsText = "Query returned no rows";

// The failure of a query that must return one row and found none (ErrorKind::not_found).
inline tl::unexpected<Error> no_rows() {
  return fail_text(kNoRowsText, ErrorKind::not_found);
}

// Called on the failing thread, after the failure, whenever a statement or batch of any connection fails because
// the disk is full. One listener for the process; a later call replaces it, an empty function removes it. The
// listener must not use the database.
void set_disk_full_listener(std::function<void()> listener);

// Called on the committing thread after every transaction of any connection that commits (`Transaction::commit`),
// while set: a write went through. One listener for the process, a plain function that must return at once and not
// use the database; null removes it.
void set_commit_listener(void (*listener)());

// Set by start-up when it found a data folder it cannot write (or read): every write the database then refuses for
// that (SQLite's read-only failures), and every connection asked for when no file could be opened, fails with `text`
// instead of SQLite's own.
void set_data_folder_problem(std::string text);
// Told, on the failing thread, of each failure that `set_data_folder_problem` names; it must not use the database.
// One listener for the process; a later call replaces it.
void set_data_folder_listener(std::function<void()> listener);
// The text set by start-up, if any, without telling the listener.
std::optional<std::string> data_folder_problem();
// Whether start-up set one; cheap enough for every checkout.
bool data_folder_problem_set() noexcept;
// The same for a failure it names: the listener is told.
std::optional<std::string> data_folder_problem_noted();

// Sets SQLite's process-wide options. They hold only if set before the library's first use, so every first use here
// (a connection's opening, the vector extension's registration, a statement's check) calls it first; later calls
// change nothing.
void configure_sqlite();

// One open database connection. Move-only; closing happens on destruction. A connection is used by one
// thread at a time (it is opened without a mutex of its own).
class Connection {
public:
  // How a file is opened: read-write (created when missing), read-only, or read-only as a file nothing changes
  // (for a file on a folder that cannot be written and has no write-ahead log to read beside it).
  enum class Mode { read_write, read_only, immutable };

  // Opens `file`, with URI file names allowed. The connection comes back with extended result codes on and a
  // 5-second busy timeout.
  static Result<Connection> open(const std::filesystem::path& file, Mode mode = Mode::read_write);

  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Runs fixed SQL (one or more statements, no parameters, rows ignored). Never build the text from values:
  // anything that carries a value goes through `prepare` and `bind`.
  Result<void> execute_batch(const char* sql);

  // Prepares one statement. `prepare_cached` keeps the compiled statement on this connection and hands the
  // same one out again for the same text once the earlier Statement is gone: use it for statements that a
  // hot path runs many times.
  Result<Statement> prepare(std::string_view sql);
  Result<Statement> prepare_cached(std::string_view sql);

  // Prepares (cached), binds `args` to ?1.. in order, and runs the statement to its end.
  template <class... Args> Result<void> execute(std::string_view sql, const Args&... args);

  // Prepares `sql` (`first_row_cached`: as `prepare_cached` does), binds `args` to ?1.. in order and steps to the
  // first row, for a query read for one row at most.
  template <class... Args> Result<FirstRow> first_row(std::string_view sql, const Args&... args);
  template <class... Args> Result<FirstRow> first_row_cached(std::string_view sql, const Args&... args);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection.
  std::string last_error_message() const;

  sqlite3* handle() const;

private:
  friend class Statement;
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  // Held by pointer so that statements handed out keep a stable link to it across moves of the Connection.
  std::unique_ptr<detail::ConnectionState> state_;
};

// SQLite's storage classes.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// One prepared statement; it must be dropped before its Connection. Parameters are numbered from 1 and columns
// from 0, as SQLite numbers them.
// `bind` never fails on the spot: the first bind failure is kept and returned by the next `step` or `run`.
// Text is copied at bind time, so temporaries may be bound.
class Statement {
public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // The bytes as a blob (copied at bind time).
  Statement& bind_blob(int index, std::string_view bytes);
  // Booleans are stored as 1 and 0.
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  // An empty optional binds NULL.
  template <class T> Statement& bind(int index, const std::optional<T>& value) {
    if (!value)
      return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds `args` to ?1, ?2, ... in order.
  template <class... Args> Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Runs the statement to its end, passing over any rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::Null; }

  // Unchecked reads with SQLite's own conversions (NULL reads as 0 or the empty text).
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  // Valid until the next step, reset or read of the same column in another form.
  std::string_view text_view(int column) const;

  // Checked reads: a stored value of another kind (NULL included, for the non-optional forms) fails with
  // "Invalid column type {kind} at index: {column}, name: {name}". Reals accept stored integers.
  Result<std::string> get_text(int column) const;
  Result<std::optional<std::string>> get_optional_text(int column) const;
  Result<std::int64_t> get_int64(int column) const;
  Result<std::optional<std::int64_t>> get_optional_int64(int column) const;
  Result<double> get_double(int column) const;
  Result<std::optional<double>> get_optional_double(int column) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::ConnectionState* owner, bool cached) noexcept
      : stmt_(stmt), owner_(owner), cached_(cached) {}
  void note_bind(int rc);
  tl::unexpected<Error> type_error(int column) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnectionState* owner_ = nullptr;
  bool cached_ = false;
  int bind_error_ = 0;
  std::string cache_key_;
};

template <class... Args> Result<void> Connection::execute(std::string_view sql, const Args&... args) {
  auto statement = MORVANE_TRY(prepare_cached(sql));
  statement.bind_all(args...);
  return statement.run();
}

// What `Connection::first_row` found: when `found`, the statement stands on the first row and its columns can be read.
struct FirstRow {
  Statement statement;
  bool found = false;
};

namespace detail {
template <class... Args> Result<FirstRow> step_first(Result<Statement> prepared, const Args&... args) {
  auto statement = MORVANE_TRY(std::move(prepared));
  statement.bind_all(args...);
  auto row = MORVANE_TRY(statement.step());
  return FirstRow{std::move(statement), row};
}
} // namespace detail

template <class... Args> Result<FirstRow> Connection::first_row(std::string_view sql, const Args&... args) {
  return detail::step_first(prepare(sql), args...);
}

template <class... Args> Result<FirstRow> Connection::first_row_cached(std::string_view sql, const Args&... args) {
  return detail::step_first(prepare_cached(sql), args...);
}

enum class TransactionKind { Deferred, Immediate, Exclusive };

// An open transaction: committed by `commit`, rolled back when dropped without one or when the commit fails, so
// every path out of it ends in COMMIT or ROLLBACK.
class Transaction {
public:
  static Result<Transaction> begin(Connection& connection, TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// A savepoint for a step that must happen whole inside the caller's transaction (or alone, when there is
// none): `release` keeps its changes, dropping it without a release undoes them. Savepoints nest.
// Every path ends what the savepoint began: a release that fails (a savepoint opened outside any transaction
// commits on its release, and that commit can fail, for example on a full disk) undoes the savepoint, and the
// whole transaction when the savepoint opened it, so the connection is never left inside a transaction.
class Savepoint {
public:
  static Result<Savepoint> begin(Connection& connection);

  Savepoint(Savepoint&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), outermost_(other.outermost_) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  Result<void> release();
  Result<void> rollback();

private:
  Savepoint(Connection& connection, bool outermost) : connection_(&connection), outermost_(outermost) {}
  Connection* connection_ = nullptr;
  // True when the savepoint opened the connection's transaction (there was none before it).
  bool outermost_ = false;
};

} // namespace morvane::database
