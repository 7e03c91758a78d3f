#pragma once

// The building blocks of the semantic index: the embedding request to the local Ollama server, the chunking of a
// file's text, the text test, the per-file bookkeeping row and the storing of one chunk with its vector, and the
// indexing of one file that strings them together.
//
// A file's chunks are replaced whole: its new chunks are embedded first, then its row, its old chunks and vectors and
// its new ones are written in one transaction, so the row's hash always names the content its chunks were made of,
// and a failure (the embedding server down, the database busy) leaves the old chunks searchable.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "storage/sqlite.hpp"

namespace morvane::embeddings {

inline constexpr int kDimensions = 768;
inline constexpr std::string_view kModel = "nomic-embed-text";

// The embedding of `text` (with the query or the document prefix) from "/api/embeddings" of the local server
// (MORVANE_BASE_URL_OLLAMA, else the loopback default), within 10 seconds. A refusal fails with
// "Ollama API error: {status} {reason}: {body}". Throws Cancelled when `token` is cancelled meanwhile.
Result<std::vector<float>> embed_text(std::string_view text, bool is_query,
                                      const CancellationToken& token = never_cancelled());

// Splits `text` into chunks of about `max_size` bytes collected, paragraphs first, then lines, then byte pieces cut
// at character boundaries; each chunk after the first begins with the last `overlap` bytes of the text collected
// for the one before and a newline. `max_size` must be at least `overlap` + 5.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_size, std::size_t overlap);

// True unless the file cannot be read or its first read (up to 1024 bytes) holds three or more NUL bytes.
bool is_text_file(const std::string& path);

// Stores one chunk's text and its vector together (one transaction).
Result<void> save_chunk(database::Connection& connection, std::int32_t file_id, const std::string& text,
                        const std::vector<float>& embedding);

// Removes a file's vectors and chunks (both or neither).
Result<void> delete_chunks(database::Connection& connection, std::int32_t file_id);

// Where a failure to index a file came from. The embedding server and the database may answer a later try; the file
// itself (unreadable, not UTF-8, refused at every chunk size) will not until it changes. `superseded`: the file
// changed while it was indexed, so nothing was stored for the content that was read.
enum class FailureSource { file, embedder, storage, superseded };
struct IndexFailure {
  Error error;
  FailureSource source = FailureSource::file;
  const std::string& message() const { return error.message; }
};
template <class T> using IndexResult = tl::expected<T, IndexFailure>;

// Asked just before a file's chunks are stored: true when a newer change of the file has come meanwhile.
using Superseded = std::function<bool()>;

// Indexes one file of a workspace: unchanged files cost a read, a hash and one query; changed ones are chunked at
// 4000 bytes (then 3000, 2000, 1000 when the server refuses a chunk as too long), every chunk embedded, and then the
// file's chunks replaced in one transaction, unless `superseded` answers true or the file on disk no longer holds
// what was read. Answers the number of chunks stored: 0 for an unchanged file.
IndexResult<std::size_t> index_file(const shell::AppHandle& app, const std::string& workspace_root,
                                    const std::string& full_path, const std::string& relative_path,
                                    const CancellationToken& token = never_cancelled(),
                                    const Superseded& superseded = {});

// The vector as stored: the floats one after another, little-endian, 4 bytes each.
std::string vector_blob(const std::vector<float>& embedding);

} // namespace morvane::embeddings
