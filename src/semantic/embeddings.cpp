#include "semantic/embeddings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "providers/endpoints.hpp"
#include "providers/wire.hpp"
#include "storage/blobs.hpp"
#include "storage/database.hpp"
#include "storage/semantic_rows.hpp"

namespace morvane::embeddings {

namespace {

constexpr std::string_view kTarget = "app_lib::embeddings";
constexpr std::array<std::size_t, 4> kChunkSizes = {4000, 3000, 2000, 1000};
constexpr std::size_t kOverlap = 200;
constexpr std::string_view kTooLongText = "input length exceeds the context length";

// `text` split at every occurrence of `separator`; k separators give k + 1 pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

class Chunker {
public:
  Chunker(std::size_t max_size, std::size_t overlap) : max_(max_size), overlap_(overlap) {}

  std::vector<std::string> run(std::string_view text) {
    for (std::string_view paragraph : split(text, "\n\n")) {
      if (!current_.empty() && current_.size() + paragraph.size() > max_) {
        emit();
        restart();
      }
      if (paragraph.size() > max_) {
        for (std::string_view line : split_lines(paragraph, LineEnd::dropped_with_cr))
          add_line(line);
        current_ += '\n';
      } else {
        current_ += paragraph;
        current_ += "\n\n";
      }
    }
    if (std::string_view rest = trim_unicode_space(current_); !rest.empty())
      chunks_.emplace_back(rest);
    return std::move(chunks_);
  }

private:
  void emit() {
    const std::string_view kept = trim_unicode_space(current_);
    if (kept.empty())
      return;
    if (overlap_ > 0 && current_.size() > overlap_) {
      carried_ = current_.substr(utf8_ceil(current_, current_.size() - overlap_));
    }
    chunks_.emplace_back(kept);
  }

  void restart() {
    current_.clear();
    if (carried_) {
      current_ += *carried_;
      current_ += '\n';
    }
  }

  void add_line(std::string_view line) {
    if (line.size() > max_) {
      if (!trim_unicode_space(current_).empty()) {
        emit();
        restart();
      }
      do {
        const std::size_t room = current_.size() > max_ ? 0 : max_ - current_.size();
        const std::size_t length = utf8_floor(line, room);
        current_ += line.substr(0, length);
        emit();
        restart();
        line.remove_prefix(length);
      } while (line.size() > max_);
      if (line.empty())
        return;
      current_ += line;
      current_ += '\n';
    } else if (current_.size() + line.size() <= max_) {
      current_ += line;
      current_ += '\n';
    } else {
      emit();
      restart();
      current_ += line;
      current_ += '\n';
    }
  }

  std::size_t max_;
  std::size_t overlap_;
  std::vector<std::string> chunks_;
  std::string current_;
  std::optional<std::string> carried_;
};

std::int64_t modified_seconds(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
    return 0;
  return info.st_mtim.tv_sec;
}

} // namespace

Result<std::vector<float>> embed_text(std::string_view text, bool is_query, const CancellationToken& token) {
  std::string prompt(is_query ? "search_query: " : "search_document: ");
  prompt += text;
  const nlohmann::ordered_json body{{"model", kModel}, {"prompt", prompt}, {"keep_alive", "1m"}};
  http::Request request{.method = "POST",
                        .url = providers::ollama_origin() + "/api/embeddings",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        .timeout = std::chrono::seconds(10)};
  auto answer = MORVANE_TRY(http::shared_client()->send(std::move(request), token));
  if (answer.status < 200 || answer.status > 299) {
    // The server's own words are the only sign that the text was too long for the model.
    const std::string body = utf8_lossy(answer.body);
    const auto kind = body.find(kTooLongText) != std::string::npos ? ErrorKind::too_long : ErrorKind::remote;
    return fail(kind, "Ollama API error: {}: {}", providers::wire::status_line(answer.status), body);
  }
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded())
    return fail("error decoding response body: the answer is not JSON");
  const auto found = parsed.is_object() ? parsed.find("embedding") : parsed.end();
  if (!parsed.is_object() || found == parsed.end())
    return fail("error decoding response body: missing field `embedding`");
  if (!found->is_array())
    return fail("error decoding response body: `embedding` is not a list of numbers");
  std::vector<float> vector;
  vector.reserve(found->size());
  for (const auto& value : *found) {
    if (!value.is_number())
      return fail("error decoding response body: `embedding` is not a list of numbers");
    // Read wide first: a number beyond the range of a float has no float value.
    const double wide = value.get<double>();
    if (!std::isfinite(wide) || std::abs(wide) > std::numeric_limits<float>::max())
      return fail(ErrorKind::remote, "the embedding holds a number that is not finite");
    vector.push_back(static_cast<float>(wide));
  }
  // Such a vector has no direction: stored, its distance to every query would be none at all, and the search over
  // it would fail; the table refuses another length only with a storage error that names no server.
  if (vector.size() != static_cast<std::size_t>(kDimensions))
    return fail(ErrorKind::remote, "the embedding has {} values instead of {}", vector.size(), kDimensions);
  if (std::all_of(vector.begin(), vector.end(), [](float value) { return value == 0.0f; }))
    return fail(ErrorKind::remote, "the embedding is a vector of zeros");
  return vector;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_size, std::size_t overlap) {
  return Chunker(max_size, overlap).run(text);
}

bool is_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  std::array<char, 1024> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got < 0)
    return false;
  int nuls = 0;
  for (ssize_t i = 0; i < got; ++i)
    if (buffer[static_cast<std::size_t>(i)] == '\0' && ++nuls >= 3)
      return false;
  return true;
}

std::string vector_blob(const std::vector<float>& embedding) {
  std::string blob;
  blob.reserve(embedding.size() * 4);
  for (float value : embedding) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
      blob += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return blob;
}

Result<void> save_chunk(database::Connection& connection, std::int32_t file_id, const std::string& text,
                        const std::vector<float>& embedding) {
  return database::semantic_rows::insert_chunk(connection, file_id, text, vector_blob(embedding));
}

Result<void> delete_chunks(database::Connection& connection, std::int32_t file_id) {
  return database::semantic_rows::delete_file_chunks(connection, file_id);
}

namespace {

// The index's reads and writes take turns, so that they run on the one connection the pool handed back last: a
// connection's cached pages stay valid only while no other connection writes, and the vectors live in large blobs
// read page by page, so work on alternating connections re-read much of the vector table for every file.
std::mutex& index_turns() {
  static std::mutex turns;
  return turns;
}

tl::unexpected<IndexFailure> failed(FailureSource source, Error error) {
  return tl::unexpected(IndexFailure{std::move(error), source});
}

// What one run read of the file: its bytes, their hash and the file's modification time.
struct ReadFile {
  std::string content;
  std::string hash;
  std::int64_t modified = 0;
};

// Stores what the run made of the file, unless the file has changed since it was read: then the run's work is for
// content that is gone, and the change's own run stores its content.
IndexResult<std::size_t> store(const std::string& workspace_root, const std::string& full_path,
                               const std::string& relative_path, const ReadFile& file,
                               const std::vector<database::semantic_rows::ChunkRow>& chunks,
                               const Superseded& superseded, const CancellationToken& token) {
  token.check();
  const auto now = regular_file::read(full_path, std::numeric_limits<std::uint64_t>::max());
  if ((superseded && superseded()) || !now || commands::database::sha256_hex(*now) != file.hash)
    return failed(FailureSource::superseded, Error(fmt::format("{} changed while it was indexed", relative_path)));
  std::lock_guard turn(index_turns());
  auto connection = database::get_connection(token);
  if (!connection)
    return failed(FailureSource::storage, connection.error());
  if (auto replaced = database::semantic_rows::replace_file(**connection, workspace_root, relative_path, file.modified,
                                                            file.hash, chunks);
      !replaced)
    return failed(FailureSource::storage, replaced.error());
  return chunks.size();
}

} // namespace

IndexResult<std::size_t> index_file(const shell::AppHandle&, const std::string& workspace_root,
                                    const std::string& full_path, const std::string& relative_path,
                                    const CancellationToken& token, const Superseded& superseded) {
  ReadFile file;
  {
    auto content = regular_file::read(full_path, std::numeric_limits<std::uint64_t>::max());
    if (!content)
      return failed(FailureSource::file, content.error());
    file.content = std::move(*content);
  }
  file.hash = commands::database::sha256_hex(file.content);
  file.modified = modified_seconds(full_path);
  {
    std::lock_guard turn(index_turns());
    auto connection = database::get_connection(token);
    if (!connection)
      return failed(FailureSource::storage, connection.error());
    auto row = database::semantic_rows::file_row(**connection, workspace_root, relative_path);
    if (!row)
      return failed(FailureSource::storage, row.error());
    // An empty stored hash marks a file whose chunks were never all stored.
    if (*row && !(*row)->hash.empty() && (*row)->hash == file.hash)
      return std::size_t{0};
  }
  // Content that cannot be chunked has no chunks: its row records the hash with none, so that it is not read again
  // until it changes, and the chunks of what it held before go.
  if (!utf8_valid(file.content)) {
    (void)MORVANE_TRY(store(workspace_root, full_path, relative_path, file, {}, superseded, token));
    return failed(FailureSource::file, Error("stream did not contain valid UTF-8"));
  }

  // The new chunks are embedded first and stored together afterwards: until then the file's old chunks stay
  // searchable, and a failure (the server down, a refusal) leaves them as they were.
  std::string last_error;
  for (const std::size_t size : kChunkSizes) {
    bool refused = false;
    std::vector<database::semantic_rows::ChunkRow> chunks;
    for (std::string& chunk : chunk_text(file.content, size, kOverlap)) {
      token.check();
      auto embedding = embed_text(fmt::format("File: {}\n\n{}", relative_path, chunk), false, token);
      if (!embedding) {
        if (!embedding.error().is(ErrorKind::too_long))
          return failed(FailureSource::embedder, embedding.error());
        last_error = embedding.error().message;
        refused = true;
        break;
      }
      chunks.push_back({std::move(chunk), vector_blob(*embedding)});
    }
    if (!refused)
      return store(workspace_root, full_path, relative_path, file, chunks, superseded, token);
    logger::warn(kTarget, "[embeddings] Chunk size {} too large for {} ({}), falling back to smaller size", size,
                 relative_path, last_error);
  }
  (void)MORVANE_TRY(store(workspace_root, full_path, relative_path, file, {}, superseded, token));
  return failed(FailureSource::file,
                Error(fmt::format("Failed to index {} at any chunk size. Last error: {}", relative_path, last_error)));
}

} // namespace morvane::embeddings
