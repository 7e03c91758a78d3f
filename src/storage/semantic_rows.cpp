#include "storage/semantic_rows.hpp"

namespace morvane::database::semantic_rows {

Result<std::optional<FileHash>> file_row(Connection& connection, std::string_view workspace_path,
                                         std::string_view path) {
  auto select =
      MORVANE_TRY(connection.prepare_cached("SELECT id, hash FROM files WHERE workspace_path = ? AND path = ?"));
  select.bind_all(workspace_path, path);
  auto row = MORVANE_TRY(select.step());
  if (!row)
    return std::nullopt;
  auto id = MORVANE_TRY(select.get_int64(0));
  auto hash = MORVANE_TRY(select.get_text(1));
  return FileHash{id, std::move(hash)};
}

std::optional<std::int64_t> file_id(Connection& connection, std::string_view workspace_path, std::string_view path) {
  auto select = connection.prepare_cached("SELECT id FROM files WHERE workspace_path = ? AND path = ?");
  if (!select)
    return std::nullopt;
  select->bind_all(workspace_path, path);
  auto row = select->step();
  if (!row || !*row)
    return std::nullopt;
  return select->int64(0);
}

Result<std::vector<FilePath>> files_of_workspace(Connection& connection, std::string_view workspace_path) {
  auto select = MORVANE_TRY(connection.prepare("SELECT id, path FROM files WHERE workspace_path = ?"));
  select.bind(1, workspace_path);
  std::vector<FilePath> files;
  while (true) {
    auto row = MORVANE_TRY(select.step());
    if (!row)
      return files;
    auto id = MORVANE_TRY(select.get_int64(0));
    auto path = MORVANE_TRY(select.get_text(1));
    files.push_back({id, std::move(path)});
  }
}

namespace {

// The ids of the chunks that `sql` selects with `args`.
template <class... Args>
Result<std::vector<std::int64_t>> chunk_ids(Connection& connection, std::string_view sql, const Args&... args) {
  auto select = MORVANE_TRY(connection.prepare_cached(sql));
  select.bind_all(args...);
  std::vector<std::int64_t> ids;
  while (MORVANE_TRY(select.step()))
    ids.push_back(MORVANE_TRY(select.get_int64(0)));
  return ids;
}

// Deletes the vectors of the chunks one by one: the vector table answers "rowid = ?" with a lookup, but reads every
// vector it holds for "rowid IN (…)", which made each re-index of a file cost a pass over the whole index.
Result<void> delete_vectors(Connection& connection, const std::vector<std::int64_t>& ids) {
  for (const std::int64_t id : ids)
    MORVANE_TRY(connection.execute("DELETE FROM vec_chunks WHERE rowid = ?", id));
  return {};
}

// The chunk's text and its vector, inside the caller's transaction.
Result<void> insert_chunk_rows(Connection& connection, std::int64_t file_id, std::string_view text,
                               std::string_view vector_blob) {
  MORVANE_TRY(connection.execute("INSERT INTO chunk_metadata (file_id, text_content) VALUES (?, ?)", file_id, text));
  const std::int64_t chunk_id = connection.last_insert_rowid();
  auto vector = MORVANE_TRY(connection.prepare_cached("INSERT INTO vec_chunks (rowid, embedding) VALUES (?, ?)"));
  vector.bind(1, chunk_id);
  // A blob, not text: bound through SQLite's own call.
  vector.bind_blob(2, vector_blob);
  return vector.run();
}

} // namespace

Result<std::int64_t> replace_file(Connection& connection, std::string_view workspace_path, std::string_view path,
                                  std::int64_t last_modified, std::string_view hash,
                                  const std::vector<ChunkRow>& chunks) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto row = MORVANE_TRY(file_row(connection, workspace_path, path));
  std::int64_t id = 0;
  if (row) {
    id = row->id;
    MORVANE_TRY(
        connection.execute("UPDATE files SET hash = ?, last_modified = ? WHERE id = ?", hash, last_modified, id));
    MORVANE_TRY(delete_file_chunks(connection, id));
  } else {
    MORVANE_TRY(connection.execute("INSERT INTO files (workspace_path, path, hash, last_modified) VALUES (?, ?, ?, ?)",
                                   workspace_path, path, hash, last_modified));
    id = connection.last_insert_rowid();
  }
  for (const auto& chunk : chunks)
    MORVANE_TRY(insert_chunk_rows(connection, id, chunk.text, chunk.vector_blob));
  MORVANE_TRY(transaction.commit());
  return id;
}

Result<void> delete_file(Connection& connection, std::int64_t file_id) {
  return connection.execute("DELETE FROM files WHERE id = ?", file_id);
}

Result<std::vector<std::string>> delete_files_under(Connection& connection, std::string_view workspace_path,
                                                    std::string_view path) {
  // The path itself, or anything whose path continues it with a "/": "alpha" takes "alpha/x" but not "alpha2/x".
  // Compared as text, not with LIKE, so that "%" and "_" in a name stand only for themselves, within the range of the
  // files' unique index that holds them all ("0" follows "/" in byte order), so that a path costs a lookup, not a
  // read of every row of the workspace.
  auto paths_under = [&]() -> Result<std::vector<std::string>> {
    auto select = MORVANE_TRY(connection.prepare_cached(
        "SELECT path FROM files WHERE workspace_path = ?1 AND path >= ?2 AND path < ?2 || '0' AND "
        "(path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/') ORDER BY path"));
    select.bind_all(workspace_path, path);
    std::vector<std::string> paths;
    while (MORVANE_TRY(select.step()))
      paths.push_back(MORVANE_TRY(select.get_text(0)));
    return paths;
  };
  // Most paths that are gone had no rows: they cost a read, not the write lock.
  if (MORVANE_TRY(paths_under()).empty())
    return std::vector<std::string>{};
  // Immediate: a read transaction that turns into a write fails at once, without the busy wait, when another
  // connection wrote meanwhile.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto removed = MORVANE_TRY(paths_under());
  MORVANE_TRY(delete_vectors(
      connection, MORVANE_TRY(chunk_ids(connection,
                                        "SELECT m.id FROM chunk_metadata m JOIN files f ON m.file_id = f.id "
                                        "WHERE f.workspace_path = ?1 AND f.path >= ?2 AND f.path < ?2 || '0' AND "
                                        "(f.path = ?2 OR substr(f.path, 1, length(?2) + 1) = ?2 || '/')",
                                        workspace_path, path))));
  MORVANE_TRY(connection.execute(
      "DELETE FROM chunk_metadata WHERE file_id IN (SELECT id FROM files WHERE workspace_path = ?1 AND path >= ?2 AND "
      "path < ?2 || '0' AND (path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/'))",
      workspace_path, path));
  MORVANE_TRY(connection.execute("DELETE FROM files WHERE workspace_path = ?1 AND path >= ?2 AND path < ?2 || '0' AND "
                                 "(path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/')",
                                 workspace_path, path));
  MORVANE_TRY(transaction.commit());
  return removed;
}

Result<bool> delete_file_at(Connection& connection, std::string_view workspace_path, std::string_view path) {
  // Most paths asked about never had a row: they cost a read, not the write lock.
  if (!MORVANE_TRY(file_row(connection, workspace_path, path)))
    return false;
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto row = MORVANE_TRY(file_row(connection, workspace_path, path));
  if (!row)
    return false;
  MORVANE_TRY(delete_file_chunks(connection, row->id));
  MORVANE_TRY(delete_file(connection, row->id));
  MORVANE_TRY(transaction.commit());
  return true;
}

Result<void> insert_chunk(Connection& connection, std::int64_t file_id, std::string_view text,
                          std::string_view vector_blob) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  MORVANE_TRY(insert_chunk_rows(connection, file_id, text, vector_blob));
  return transaction.commit();
}

Result<void> delete_file_chunks(Connection& connection, std::int64_t file_id) {
  // Together or not at all: a vector left without its chunk, or a chunk without its vector, would be found by a
  // search and name nothing, or be searched for and never found.
  auto savepoint = MORVANE_TRY(Savepoint::begin(connection));
  MORVANE_TRY(delete_vectors(
      connection, MORVANE_TRY(chunk_ids(connection, "SELECT id FROM chunk_metadata WHERE file_id = ?", file_id))));
  MORVANE_TRY(connection.execute("DELETE FROM chunk_metadata WHERE file_id = ?", file_id));
  return savepoint.release();
}

Result<void> delete_orphan_vectors(Connection& connection) {
  return connection.execute_batch("DELETE FROM vec_chunks WHERE rowid NOT IN (SELECT id FROM chunk_metadata)");
}

Result<Statement> nearest_chunks(Connection& connection, std::string_view query_blob, std::string_view workspace_path,
                                 const std::optional<std::string>& path_pattern) {
  // The candidates are confined to the workspace (and the path filter) inside the nearest-neighbour query, before
  // the 100 are taken: filtering the 100 nearest of the whole table afterwards would let other workspaces' nearer
  // chunks crowd this workspace's out of the answer.
  const char* sql = path_pattern ? R"(SELECT f.path, v.distance, m.text_content
      FROM vec_chunks v
      JOIN chunk_metadata m ON v.rowid = m.id
      JOIN files f ON m.file_id = f.id
      WHERE v.embedding MATCH ?1
        AND k = 100
        AND v.rowid IN (SELECT cm.id FROM chunk_metadata cm JOIN files cf ON cm.file_id = cf.id
                        WHERE cf.workspace_path = ?2 AND cf.path LIKE ?3)
      ORDER BY v.distance)"
                                 : R"(SELECT f.path, v.distance, m.text_content
      FROM vec_chunks v
      JOIN chunk_metadata m ON v.rowid = m.id
      JOIN files f ON m.file_id = f.id
      WHERE v.embedding MATCH ?1
        AND k = 100
        AND v.rowid IN (SELECT cm.id FROM chunk_metadata cm JOIN files cf ON cm.file_id = cf.id
                        WHERE cf.workspace_path = ?2)
      ORDER BY v.distance)";
  auto statement = connection.prepare(sql);
  if (!statement)
    return statement;
  statement->bind_blob(1, query_blob);
  statement->bind(2, workspace_path);
  if (path_pattern)
    statement->bind(3, *path_pattern);
  return statement;
}

Result<void> clear_workspace(Connection& connection, std::string_view workspace_path) {
  for (const char* sql : {"DELETE FROM vec_chunks WHERE rowid IN ("
                          "  SELECT m.id FROM chunk_metadata m"
                          "  JOIN files f ON m.file_id = f.id"
                          "  WHERE f.workspace_path = ?"
                          ")",
                          "DELETE FROM chunk_metadata WHERE file_id IN ("
                          "  SELECT id FROM files WHERE workspace_path = ?"
                          ")",
                          "DELETE FROM files WHERE workspace_path = ?"})
    if (auto ran = connection.execute(sql, workspace_path); !ran)
      return ran;
  return {};
}

Result<void> drop_index(Connection& connection) {
  for (const char* sql :
       {"DROP TABLE IF EXISTS chunk_metadata", "DROP TABLE IF EXISTS vec_chunks", "DROP TABLE IF EXISTS files"})
    if (auto dropped = connection.execute_batch(sql); !dropped)
      return dropped;
  // Only the index's own counters start again: the ids of other tables are never given out twice.
  (void)connection.execute_batch("DELETE FROM sqlite_sequence WHERE name IN ('files', 'chunk_metadata')");
  return {};
}

} // namespace morvane::database::semantic_rows
