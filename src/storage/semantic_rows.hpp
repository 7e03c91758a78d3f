#pragma once

// The statements of the semantic index: files (one row per indexed file of a workspace, its content hash empty
// until all its chunks are stored), chunk_metadata (a chunk's text) and vec_chunks (the chunk's vector under the
// same rowid). Every function works on the caller's connection and binds every value; only `insert_chunk` opens a
// transaction of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database::semantic_rows {

struct FileHash {
  std::int64_t id = 0;
  std::string hash;
};
// The row of `path` in the workspace, with its stored hash.
Result<std::optional<FileHash>> file_row(Connection& connection, std::string_view workspace_path,
                                         std::string_view path);
// The id alone; none when there is no row or the lookup failed.
std::optional<std::int64_t> file_id(Connection& connection, std::string_view workspace_path, std::string_view path);

struct FilePath {
  std::int64_t id = 0;
  std::string path;
};
Result<std::vector<FilePath>> files_of_workspace(Connection& connection, std::string_view workspace_path);

// A new row with the empty hash; answers its id.
Result<std::int64_t> insert_file(Connection& connection, std::string_view workspace_path, std::string_view path,
                                 std::int64_t last_modified);
// Empties the row's hash (its chunks are about to be stored again) and records the new modification time.
Result<void> mark_file_stale(Connection& connection, std::int64_t file_id, std::int64_t last_modified);
// Stores the hash once every chunk of the file is stored.
Result<void> mark_file_current(Connection& connection, std::int64_t file_id, std::string_view hash);
Result<void> delete_file(Connection& connection, std::int64_t file_id);

// The chunk's text and its vector (the floats' bytes) in one immediate transaction.
Result<void> insert_chunk(Connection& connection, std::int64_t file_id, std::string_view text,
                          std::string_view vector_blob);
// The file's vectors, then its chunks, in one transaction (a savepoint inside the caller's): both go or neither.
Result<void> delete_file_chunks(Connection& connection, std::int64_t file_id);
// Vectors whose chunk row is gone.
Result<void> delete_orphan_vectors(Connection& connection);

// A bound, not yet stepped statement over the 100 chunks nearest to `query_blob` among the workspace's files (and
// those whose path is LIKE `path_pattern`, when given), nearest first; its rows hold the file's path, the distance
// and the chunk's text.
Result<Statement> nearest_chunks(Connection& connection, std::string_view query_blob, std::string_view workspace_path,
                                 const std::optional<std::string>& path_pattern);

// The workspace's vectors, chunks and files, each statement on its own; stops at the first failure.
Result<void> clear_workspace(Connection& connection, std::string_view workspace_path);
// Drops the index's tables and restarts their id counters; the schema is to be created again afterwards.
Result<void> drop_index(Connection& connection);

} // namespace morvane::database::semantic_rows
