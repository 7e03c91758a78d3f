#pragma once

// The statements of the semantic index: files (one row per indexed file of a workspace, with the hash of the
// content its chunks were made of), chunk_metadata (a chunk's text) and vec_chunks (the chunk's vector under the
// same rowid). Every function works on the caller's connection and binds every value; `insert_chunk` and
// `replace_file` open a transaction of their own.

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

struct ChunkRow {
  std::string text;
  std::string vector_blob; // the floats' bytes
};
// Makes the file's rows hold exactly `chunks`, marked with `hash`, in one immediate transaction: the `files` row is
// made when missing (and keeps its id otherwise), its old chunks and vectors go and the new ones come. A failure
// changes nothing. Answers the file's id.
Result<std::int64_t> replace_file(Connection& connection, std::string_view workspace_path, std::string_view path,
                                  std::int64_t last_modified, std::string_view hash,
                                  const std::vector<ChunkRow>& chunks);
Result<void> delete_file(Connection& connection, std::int64_t file_id);
// Removes the row of `path` and the rows of every file below it (a folder that was deleted, renamed or moved out),
// with their chunks and vectors, in one immediate transaction of its own; answers the paths removed.
Result<std::vector<std::string>> delete_files_under(Connection& connection, std::string_view workspace_path,
                                                    std::string_view path);
// Removes the row of exactly `path`, with its chunks and vectors, in one immediate transaction of its own; answers
// whether there was one.
Result<bool> delete_file_at(Connection& connection, std::string_view workspace_path, std::string_view path);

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
