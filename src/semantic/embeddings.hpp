#pragma once

// The building blocks of the semantic index: the embedding request to the local Ollama server, the chunking of a
// file's text, the text test, the per-file bookkeeping row and the storing of one chunk with its vector, and the
// indexing of one file that strings them together.
//
// A file's `files` row holds the empty hash while its chunks are being (re)written and its content hash only once
// every chunk is stored, so a file whose indexing failed or was aborted half-way is taken up again by the next run.

#include <cstdint>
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

// A file that has to be (re)indexed: its row (hash emptied), its content and the hash to mark it current with.
struct PreparedFile {
  std::int32_t id = 0;
  std::string content;
  std::string hash;
};

// Reads the file, hashes it and compares with its row: nothing when the stored hash equals the content's.
// Otherwise the row's chunks and vectors are removed and the row holds the empty hash until `mark_indexed`.
Result<std::optional<PreparedFile>> prepare_file_for_indexing(database::Connection& connection,
                                                              const std::string& workspace_root,
                                                              const std::string& full_path,
                                                              const std::string& relative_path);

// Stores one chunk's text and its vector together (one transaction).
Result<void> save_chunk(database::Connection& connection, std::int32_t file_id, const std::string& text,
                        const std::vector<float>& embedding);

// Records that every chunk of the file is stored: its row takes the content hash.
Result<void> mark_indexed(database::Connection& connection, std::int32_t file_id, const std::string& hash);

// Removes a file's vectors and chunks (each statement on its own; the first failure is returned after all ran).
Result<void> delete_chunks(database::Connection& connection, std::int32_t file_id);

// Indexes one file of a workspace: unchanged files cost a read, a hash and one query; changed ones are chunked at
// 4000 bytes (then 3000, 2000, 1000 when the server refuses a chunk as too long) and each chunk embedded and stored.
// Answers the number of chunks stored: 0 for an unchanged file.
Result<std::size_t> index_file(const shell::AppHandle& app, const std::string& workspace_root,
                               const std::string& full_path, const std::string& relative_path,
                               const CancellationToken& token = never_cancelled());

// The vector as stored: the floats one after another, little-endian, 4 bytes each.
std::string vector_blob(const std::vector<float>& embedding);

} // namespace morvane::embeddings
