#pragma once

// The Gemini Files service: files too large to send inline (videos above all) are uploaded once and referred to by
// the URI the service gives them. Requests carry the Gemini key in its header, never in the address, and go to
// providers::gemini_origin(). Nothing here sets a time limit of its own; every request stops when its token is
// cancelled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::http {
class Client;
}

namespace morvane::commands::file_api {

// Files known to be on the service, from display name to URI; one map for the process. Each call holds the lock
// for its own lookup or change only, never while a request is in flight.
class UploadedFilesCache {
public:
  std::optional<std::string> find(const std::string& display_name) const;
  // A later insertion under the same name replaces the earlier one.
  void insert(const std::string& display_name, const std::string& uri);
  // Empties the map and fills it with `files` in order (a later duplicate name wins).
  void replace_all(const std::vector<std::pair<std::string, std::string>>& files);

private:
  struct State;
  State& state() const;
};

UploadedFilesCache& UPLOADED_FILES_CACHE();

// The stored key of provider "gemini"; "API Key not found" for every other outcome (no key, no catalog entry, a
// provider without a key, an unreadable credential file).
Result<std::string> get_provider_key(const user_settings::AppData& app);

// The largest file read for the service: the service itself holds no larger file.
inline constexpr std::uint64_t kMaxUploadBytes = 2'000'000'000;

// 64 lower-case hexadecimal digits of the SHA-256 of the file's bytes, read in pieces; the system's error text
// when it cannot be opened or read. Only a regular file of at most kMaxUploadBytes is read (core/regular_file.hpp).
Result<std::string> sha256_file(const std::filesystem::path& path);

// The multipart/related body of an upload: the metadata {"file": {"displayName": ...}} then the bytes, between
// "--foo_bar_baz" delimiters.
inline constexpr std::string_view kUploadBoundary = "foo_bar_baz";
std::string upload_body(std::string_view display_name, std::string_view mime_type, std::string_view bytes);

// One upload's answer: the status and body as received. Fails with the HTTP client's text when nothing came back.
struct UploadAnswer {
  int status = 0;
  std::string body;
};
Result<UploadAnswer> send_upload(http::Client& client, const std::string& key, std::string_view display_name,
                                 std::string_view mime_type, std::string_view bytes,
                                 const CancellationToken& token = never_cancelled());

// The JSON of one file ("/v1beta/" + name) as the service answers it; the status when it is not a success.
struct FileAnswer {
  int status = 0;
  std::string body;
};
Result<FileAnswer> get_file(http::Client& client, const std::string& key, std::string_view name,
                            const CancellationToken& token = never_cancelled());

// The URI of the file whose display name is `display_name`: from the cache, else from the service's file list
// (then cached). None when the service does not hold it or refuses the listing; an error when no key is stored,
// the request fails or the answer is not JSON.
Result<std::optional<std::string>> find_uploaded_file(const user_settings::AppData& app, http::Client& client,
                                                      const std::string& display_name,
                                                      const CancellationToken& token = never_cancelled());

// Command upload_file: the service's JSON answer; "Upload failed: {body}" when it refuses. Only a regular file of
// at most kMaxUploadBytes is read; anything else fails before a request is made.
Result<nlohmann::json> upload_file(const user_settings::AppData& app, http::Client& client,
                                   const std::string& file_path, const std::string& mime_type,
                                   const std::string& display_name, const CancellationToken& token = never_cancelled());

// Command list_files: the service's JSON answer, which also rebuilds the cache; "List files failed: {body}".
Result<nlohmann::json> list_files(const user_settings::AppData& app, http::Client& client,
                                  const CancellationToken& token = never_cancelled());

// Command get_provider_file_metadata: the file's JSON; "FILE_NOT_FOUND" for 404, else
// "Get metadata failed ({status}): {body}".
Result<nlohmann::json> get_provider_file_metadata(const user_settings::AppData& app, http::Client& client,
                                                  const std::string& name,
                                                  const CancellationToken& token = never_cancelled());

// Command delete_provider_file: null; "Delete file failed: {body}". The cache keeps the entry until the next list.
Result<nlohmann::json> delete_provider_file(const user_settings::AppData& app, http::Client& client,
                                            const std::string& name,
                                            const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::file_api
