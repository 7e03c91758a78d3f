#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {

namespace detail {
struct PoolShared;
struct PoolEntry;
} // namespace detail

// The text of a checkout or an initial fill that ran out of time. When a connection failed to open or to be
// set up meanwhile, ": " and that failure's text follow.
inline constexpr const char* kPoolTimeoutText = "timed out waiting for connection";

struct PoolSettings {
  // Connections the pool opens at most: one when it is built, the others when a checkout finds none free.
  std::size_t max_size = 32;
  // How long a checkout waits for a free connection, and how long building the pool waits for its fill.
  std::chrono::milliseconds connection_timeout = std::chrono::seconds(30);
  // A connection left unused this long is closed (and replaced when a checkout needs one).
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A connection older than this is closed and replaced (when it is next free).
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // How often the pool closes idle and old connections.
  std::chrono::milliseconds housekeeping_interval = std::chrono::seconds(30);
  // How each connection opens the file (read-only on a data folder that cannot be written).
  Connection::Mode mode = Connection::Mode::read_write;
};

// A connection lent by the pool. It goes back to the pool when dropped. Use it from one thread at a time, and
// drop every Statement of it before the PooledConnection itself.
class PooledConnection {
public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() const noexcept;
  Connection* operator->() const noexcept;
  Connection& connection() const noexcept { return **this; }

private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<detail::PoolEntry> entry) noexcept;
  void give_back() noexcept;

  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<detail::PoolEntry> entry_;
};

// A fixed-size pool of connections to one database file. Every connection is set up before it is first lent:
// foreign keys on, a 5-second busy timeout, synchronous=NORMAL, temp_store=MEMORY and 256 MiB of
// memory-mapped I/O. The sqlite-vec module is registered before the first connection is opened.
// Safe to use from any number of threads.
class Pool {
public:
  // Builds a pool over `file` with its first connection open and set up; if that does not succeed within
  // `settings.connection_timeout`, fails with the timeout text. `first`, a connection already open on `file`, is
  // set up and becomes that first connection; if its set-up fails it is closed and another one opened.
  // Throws Cancelled when `token` is cancelled while it waits to retry a failed open.
  static Result<std::unique_ptr<Pool>> open(const std::filesystem::path& file, const PoolSettings& settings = {},
                                            const CancellationToken& token = never_cancelled(),
                                            std::optional<Connection> first = std::nullopt);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the free connections; connections still lent close when they are dropped.
  ~Pool();

  // Lends a free connection, first checking that it still answers (a failing one is discarded and another one
  // taken). When none is free, waits up to the connection timeout for one, then fails with the timeout text.
  // Throws Cancelled when `token` is cancelled while waiting.
  Result<PooledConnection> get(const CancellationToken& token = never_cancelled());

  struct Counts {
    std::size_t open = 0; // connections that exist, lent or free
    std::size_t idle = 0; // connections free in the pool
  };
  Counts counts() const;

  const std::filesystem::path& file() const noexcept;

private:
  explicit Pool(std::shared_ptr<detail::PoolShared> shared);
  std::shared_ptr<detail::PoolShared> shared_;
};

// Runs the per-connection set-up on `connection`; the first failed step ends it with that step's error.
Result<void> set_up_pooled_connection(Connection& connection);

} // namespace morvane::database
