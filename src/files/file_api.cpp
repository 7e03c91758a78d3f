/*
 * Talks to the Gemini file service over HTTP and remembers which display names already have a URI
 * there. The commands get the key, build a request through gemini_request, send it through the
 * caller's client, then check the status before parsing the body as JSON. The low-level
 * send_upload and get_file hand back status and body unjudged, so their callers decide what counts
 * as failure. One process-wide cache under a mutex is filled by list_files and find_uploaded_file,
 * and is read by the latter before it asks the service.
 */
#include "files/file_api.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/regular_file.hpp"
#include "http/client.hpp"
#include "providers/api_keys.hpp"
#include "providers/endpoints.hpp"
#include "json/parse.hpp"

namespace morvane::commands::file_api {

namespace {

// Paths are appended with their own leading slash, so trailing slashes of the base are dropped: a
// base ending in "//" loses both. An empty base stays empty.
std::string origin() {
  std::string base = providers::gemini_origin();
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

// `path` must begin with a slash, since origin() ends without one. The body is left for the caller
// to set.
http::Request gemini_request(std::string method, const std::string& path, const std::string& key) {
  http::Request request;
  request.method = std::move(method);
  request.url = origin() + path;
  request.headers.push_back({std::string(providers::kGeminiKeyHeader), key});
  return request;
}

// Any 2xx counts: 200 and 299 pass, 199 and 304 do not.
bool success(int status) {
  return status >= 200 && status < 300;
}

// Lists the service's files: the answer, or the HTTP client's failure.
Result<http::Response> fetch_list(http::Client& client, const std::string& key, const CancellationToken& token) {
  return client.send(gemini_request("GET", "/v1beta/files", key), token);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return regular_file::read(path, kMaxUploadBytes);
}

} // namespace

// `mutex` guards `uris`; hold it for every access to the map.
struct UploadedFilesCache::State {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::string> uris;
};

// The static local makes every UploadedFilesCache object share one map, and C++ guarantees that it
// is initialised once even when threads race to the first call.
UploadedFilesCache::State& UploadedFilesCache::state() const {
  static State state;
  return state;
}

std::optional<std::string> UploadedFilesCache::find(const std::string& display_name) const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The URI is copied into the result before the lock is released, so a later change to the map
  // cannot affect it.
  if (auto it = s.uris.find(display_name); it != s.uris.end())
    return it->second;
  return std::nullopt;
}

void UploadedFilesCache::insert(const std::string& display_name, const std::string& uri) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.uris[display_name] = uri;
}

void UploadedFilesCache::replace_all(const std::vector<std::pair<std::string, std::string>>& files) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Clearing and refilling happen under one lock, so a concurrent find sees the old list or the
  // new one, never a half-filled map.
  s.uris.clear();
  for (const auto& [name, uri] : files)
    s.uris[name] = uri;
}

UploadedFilesCache& UPLOADED_FILES_CACHE() {
  static UploadedFilesCache cache;
  return cache;
}

Result<std::string> get_provider_key(const user_settings::AppData& app) {
  return api_keys::get_gemini_api_key(app);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  // The deleter frees the context on every way out, including the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail_text("SHA-256 is not available");
  // Hashing piece by piece avoids holding the whole file in memory. A read error returns here,
  // before a digest of partial data could be produced.
  MORVANE_TRY(regular_file::read_chunks(path, kMaxUploadBytes, [&](std::string_view piece) {
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
  }));
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  std::string hex;
  hex.reserve(length * 2);
  // `length` is 32 for SHA-256. Each byte gives two digits, zero-padded: 10 becomes "0a", which
  // keeps the text at 64 characters.
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

std::string upload_body(std::string_view display_name, std::string_view mime_type, std::string_view bytes) {
  // dump() adds the quotes and escapes the name, so a"b becomes "a\"b" and cannot break the
  // metadata. The replace handler puts U+FFFD for invalid UTF-8, where the default one would
  // throw.
  const std::string name =
      nlohmann::json(std::string(display_name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string body;
  body.reserve(bytes.size() + 256);
  body += fmt::format("--{}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n", kUploadBoundary);
  // Doubled braces are fmt's escape for single ones; `name` already has its quotes.
  body += fmt::format("{{\"file\": {{\"displayName\": {}}}}}\r\n", name);
  body += fmt::format("--{}\r\nContent-Type: {}\r\n\r\n", kUploadBoundary, mime_type);
  body += bytes;
  // The line break before the delimiter belongs to the delimiter, not to the file's bytes. The
  // closing "--" marks the end of the multipart body.
  body += fmt::format("\r\n--{}--", kUploadBoundary);
  return body;
}

Result<UploadAnswer> send_upload(http::Client& client, const std::string& key, std::string_view display_name,
                                 std::string_view mime_type, std::string_view bytes, const CancellationToken& token) {
  auto request = gemini_request("POST", "/upload/v1beta/files", key);
  request.headers.push_back({"X-Goog-Upload-Protocol", "multipart"});
  // The boundary named here must be the one upload_body writes, or the service cannot split the
  // parts.
  request.headers.push_back({"Content-Type", fmt::format("multipart/related; boundary={}", kUploadBoundary)});
  request.body = upload_body(display_name, mime_type, bytes);
  auto response = MORVANE_TRY(client.send(std::move(request), token));
  return UploadAnswer{response.status, std::move(response.body)};
}

Result<FileAnswer> get_file(http::Client& client, const std::string& key, std::string_view name,
                            const CancellationToken& token) {
  auto response = MORVANE_TRY(client.send(gemini_request("GET", "/v1beta/" + std::string(name), key), token));
  return FileAnswer{response.status, std::move(response.body)};
}

Result<std::optional<std::string>> find_uploaded_file(const user_settings::AppData& app, http::Client& client,
                                                      const std::string& display_name, const CancellationToken& token) {
  // A hit returns before the key is looked up, so it needs neither a key nor a request.
  if (auto cached = UPLOADED_FILES_CACHE().find(display_name))
    return cached;
  auto key = MORVANE_TRY(get_provider_key(app));
  auto response = MORVANE_TRY(fetch_list(client, key, token));
  if (!success(response.status))
    return std::optional<std::string>();
  auto answer = MORVANE_TRY(json::parse(response.body));
  // The order matters: operator[] with a key throws on an array or a number, so the object test
  // comes first.
  if (!answer.is_object() || !answer.contains("files") || !answer["files"].is_array())
    return std::optional<std::string>();
  for (const auto& file : answer["files"]) {
    if (!file.is_object())
      continue;
    auto name = file.find("displayName");
    auto uri = file.find("uri");
    // The end() test must precede any use of the iterator. The first entry with this name and a
    // string URI wins; one without a usable URI is passed over and the search goes on.
    if (name == file.end() || !name->is_string() || name->get_ref<const std::string&>() != display_name)
      continue;
    if (uri == file.end() || !uri->is_string())
      continue;
    UPLOADED_FILES_CACHE().insert(display_name, uri->get<std::string>());
    return std::optional<std::string>(uri->get<std::string>());
  }
  return std::optional<std::string>();
}

Result<nlohmann::json> upload_file(const user_settings::AppData& app, http::Client& client,
                                   const std::string& file_path, const std::string& mime_type,
                                   const std::string& display_name, const CancellationToken& token) {
  // The key comes first, so without one the file is not read at all.
  auto key = MORVANE_TRY(api_keys::get_gemini_api_key(app));
  auto bytes = MORVANE_TRY(read_whole_file(file_path));
  auto answer = MORVANE_TRY(send_upload(client, key, display_name, mime_type, bytes, token));
  if (!success(answer.status))
    return fail("Upload failed: {}", answer.body);
  return json::parse(answer.body);
}

Result<nlohmann::json> list_files(const user_settings::AppData& app, http::Client& client,
                                  const CancellationToken& token) {
  auto key = MORVANE_TRY(api_keys::get_gemini_api_key(app));
  auto response = MORVANE_TRY(fetch_list(client, key, token));
  if (!success(response.status))
    return fail("List files failed: {}", response.body);
  // An answer that is not JSON returns here, leaving the cache as it was.
  auto answer = MORVANE_TRY(json::parse(response.body));
  std::vector<std::pair<std::string, std::string>> files;
  // Without a "files" array the list stays empty, and replace_all then empties the cache.
  if (answer.is_object() && answer.contains("files") && answer["files"].is_array()) {
    for (const auto& file : answer["files"]) {
      if (!file.is_object())
        continue;
      auto name = file.find("displayName");
      auto uri = file.find("uri");
      // Entries lacking either string are left out of the cache but remain in the returned answer.
      if (name != file.end() && name->is_string() && uri != file.end() && uri->is_string())
        files.emplace_back(name->get<std::string>(), uri->get<std::string>());
    }
  }
  UPLOADED_FILES_CACHE().replace_all(files);
  return answer;
}

Result<nlohmann::json> get_provider_file_metadata(const user_settings::AppData& app, http::Client& client,
                                                  const std::string& name, const CancellationToken& token) {
  auto key = MORVANE_TRY(api_keys::get_gemini_api_key(app));
  auto answer = MORVANE_TRY(get_file(client, key, name, token));
  if (success(answer.status))
    return json::parse(answer.body);
  // A missing file gets a fixed text that callers can compare; other refusals carry status and
  // body.
  if (answer.status == 404)
    return fail_text("FILE_NOT_FOUND");
  return fail("Get metadata failed ({}): {}", answer.status, answer.body);
}

Result<nlohmann::json> delete_provider_file(const user_settings::AppData& app, http::Client& client,
                                            const std::string& name, const CancellationToken& token) {
  auto key = MORVANE_TRY(api_keys::get_gemini_api_key(app));
  auto response = MORVANE_TRY(client.send(gemini_request("DELETE", "/v1beta/" + name, key), token));
  if (!success(response.status))
    return fail("Delete file failed: {}", response.body);
  // The body of a successful deletion is not parsed.
  return nlohmann::json(nullptr);
}

} // namespace morvane::commands::file_api
