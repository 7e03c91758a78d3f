#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"

// Every settings file is read and written through these primitives. Templates that read and write records live in
// "settings/store_json.hpp" (for .cpp files only: it pulls in the JSON engine).

namespace morvane::user_settings {
struct Credentials;
}

namespace morvane::user_settings::store {

// Replaces `target` whole: the bytes go to a new temporary file beside it (the target's extension replaced by
// "tmp.{pid}.{counter}", created exclusively with mode 0600), which is then renamed over the target. Missing parent
// folders are created with mode 0700. The folder is synced after the rename, so the new file survives a crash. A
// failure leaves the previous target intact and removes the temporary file.
tl::expected<void, std::error_code> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The temporary name that an atomic write of `target` with the given counter value uses in this process.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t counter);

// Removes the temporary files that atomic writes of processes no longer running left in `folder` and the folders
// below it (a write killed before its rename); a running process's own are left alone. Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// The whole content of a settings file, or nullopt when its metadata cannot be read (it does not exist).
// Error: "Failed to read {}: {}" with the bare file name as passed in `display_name`.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path, std::string_view display_name);

// The encrypted credential record of the settings folder. Missing file: nullopt.
// Errors: "Failed to read {}: {}", "Encrypted data too short", "Decryption failed: {}",
// "Failed to parse decrypted {}: {}".
Result<std::optional<Credentials>> read_encrypted_file(const AppData& app, const std::string& file_name);

// Seals the record's compact JSON and replaces the file.
// Errors: "Failed to serialize {}: {}", "Encryption failed: {}", "Failed to write {}: {}".
Result<void> write_encrypted_file(const AppData& app, const std::string& file_name, const Credentials& credentials);

// Removes one settings file; a missing file counts as deleted. Error: "Failed to delete {}: {}".
Result<void> delete_settings_file(const AppData& app, const std::string& file_name);

} // namespace morvane::user_settings::store
