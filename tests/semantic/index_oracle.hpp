#pragma once

// What a workspace's index must hold, judged against the files on disk: one `files` row per file the index takes,
// carrying the hash of the file's bytes, with exactly the chunks of those bytes in order, each with its vector; no
// row for anything else. Read from the program's own database file by a second connection.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "semantic/embeddings.hpp"
#include "semantic/workspace_watcher.hpp"
#include "storage/blobs.hpp"
#include "storage/sqlite.hpp"
#include "storage/vec_extension.hpp"
#include "support/files.hpp"

namespace morvane::semantic::testing {

struct IndexedFile {
  std::string hash;
  std::vector<std::string> chunks;
  std::size_t vectors = 0;
  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};
using IndexPicture = std::map<std::string, IndexedFile>;

// What the index of `root` should hold now, by relative path.
inline IndexPicture expected_index(const std::filesystem::path& root) {
  IndexPicture picture;
  const std::string base = root.string();
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error)
      break;
    if (!it->is_regular_file(error) || it->is_symlink(error))
      continue;
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    if (!watcher::admits(base, relative) || !embeddings::is_text_file(it->path().string()))
      continue;
    const std::string bytes = test_support::read_file(it->path());
    auto chunks = embeddings::chunk_text(bytes, 4000, 200);
    const std::size_t count = chunks.size();
    picture[relative] = {commands::database::sha256_hex(bytes), std::move(chunks), count};
  }
  return picture;
}

// What the index of `root` holds in the database file `database`; an empty picture with an "!error" entry when the
// file cannot be read.
inline IndexPicture stored_index(const std::filesystem::path& database, const std::filesystem::path& root) {
  IndexPicture picture;
  auto fail = [&](const std::string& text) { return IndexPicture{{"!error", {text, {}, 0}}}; };
  if (auto registered = morvane::database::register_vec_extension(); !registered)
    return fail(registered.error().message);
  auto connection = morvane::database::Connection::open(database);
  if (!connection)
    return fail(connection.error().message);
  auto rows = connection->prepare(
      "SELECT f.path, f.hash, m.text_content, (SELECT COUNT(*) FROM vec_chunks v WHERE v.rowid = m.id) "
      "FROM files f LEFT JOIN chunk_metadata m ON m.file_id = f.id WHERE f.workspace_path = ? ORDER BY f.path, m.id");
  if (!rows)
    return fail(rows.error().message);
  rows->bind(1, root.string());
  while (true) {
    auto row = rows->step();
    if (!row)
      return fail(row.error().message);
    if (!*row)
      break;
    auto& file = picture[rows->text(0)];
    file.hash = rows->text(1);
    if (rows->column_type(2) != morvane::database::ColumnType::Null) {
      file.chunks.push_back(rows->text(2));
      file.vectors += static_cast<std::size_t>(rows->int64(3));
    }
  }
  return picture;
}

// The differences, one line each ("" when the index holds exactly what the disk says).
inline std::string index_differences(const IndexPicture& stored, const IndexPicture& expected) {
  std::string out;
  for (const auto& [path, file] : expected) {
    auto found = stored.find(path);
    if (found == stored.end())
      out += fmt::format("missing {}\n", path);
    else if (found->second.hash != file.hash)
      out += fmt::format("stale {} ({} chunks stored, {} on disk)\n", path, found->second.chunks.size(),
                         file.chunks.size());
    else if (found->second != file)
      out += fmt::format("wrong chunks {} ({} chunks and {} vectors stored, {} on disk)\n", path,
                         found->second.chunks.size(), found->second.vectors, file.chunks.size());
  }
  for (const auto& [path, file] : stored)
    if (!expected.contains(path))
      out += fmt::format("left over {}\n", path);
  return out;
}

} // namespace morvane::semantic::testing
