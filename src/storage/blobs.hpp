#pragma once

// Contents of attached files, stored once per content hash in `blobs`.
//
// A message's data map may hold two file lists, `uiFiles` and `uiFilesData`: arrays of file objects whose
// `sha256` is the content hash (64 hex digits) and whose `base64` is the content while it travels with the
// message. Writers take the contents out with `clean_files` and store them with `store_blobs`; readers gather
// the hashes of every message they load with `collect_hashes`, read them all at once with `fetch_blobs` and
// give them back with `rehydrate_files`. Each helper is called separately for each list that is present.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::database {

using ::morvane::database::Connection;

using BlobMap = std::unordered_map<std::string, std::string>; // hash -> Base64 content
using HashSet = std::unordered_set<std::string>;

// Moves each file object's `base64` into `blobs` under its `sha256`, when both are strings and the decoded
// content really has that SHA-256 (hex digits compared without regard to case). A content that does not
// decode or does not match stays inside its file object, with a "[DB]" warning: a wrong hash must never make
// a file share another file's stored content. Anything that is not an array is left alone.
void clean_files(nlohmann::json& files, BlobMap& blobs);

// Stores each entry with INSERT OR IGNORE: the first content stored under a hash stays. Fails with the storage
// error's text at the first failed insert.
Result<void> store_blobs(Connection& connection, const BlobMap& blobs);

// Adds the `sha256` of every file object that has no `base64` key. Anything that is not an array adds nothing.
void collect_hashes(const nlohmann::json& files, HashSet& hashes);

// Reads the stored contents of `hashes`, 50 per query. Hashes without a row are absent from the answer.
// An empty set answers at once without a query. Fails with the storage error's text (a NULL content too).
Result<BlobMap> fetch_blobs(Connection& connection, HashSet hashes);

// Gives each file object without `base64` the content stored under its `sha256`, when there is one.
void rehydrate_files(nlohmann::json& files, const BlobMap& blobs);

// The SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

} // namespace morvane::commands::database
