/*
 * Takes the contents of attached files out of message JSON, keeps them in a table keyed by their
 * SHA-256, and puts them back on reading. On the way in, clean_files checks each content against
 * its hash and fills a map that store_blobs writes. On the way out, collect_hashes gathers the
 * missing hashes, fetch_blobs reads them in batches and rehydrate_files copies the contents in.
 * The base64 key decides the direction: while it is present the content is still inside the file
 * object, and once it is gone the content must be looked up.
 */
#include "storage/blobs.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "logging/log.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;

namespace {

// A set of 120 hashes is read in three queries of 50, 50 and 20; the full batches share one SQL
// text, so the cached statement fits them all.
constexpr std::size_t kHashesPerQuery = 50;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_sha256() {
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return nullptr;
  return digest;
}

// Finalizing ends the digest, so the context takes no more data afterwards. Each byte becomes two
// digits, high half first: 0xAF gives "af".
std::string finish_hex(EVP_MD_CTX* digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, bytes.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0x0F]);
  }
  return hex;
}

// The SHA-256 (lowercase hex) of the bytes that standard Base64 `text` encodes, decoded piece by piece so that
// a large file is never held twice. Padding is optional; anything else outside the alphabet fails.
std::optional<std::string> sha256_of_base64(std::string_view text) {
  std::size_t length = text.size();
  std::size_t padding = 0;
  while (padding < 2 && length > 0 && text[length - 1] == '=') {
    --length;
    ++padding;
  }
  // Padding, when given, must bring the whole text to a multiple of four: "QQ==" passes, "QQ=" is
  // refused, and "QQ" without padding is accepted.
  if (padding > 0 && text.size() % 4 != 0)
    return std::nullopt;
  // A single character left over carries six bits, too few for a byte.
  if (length % 4 == 1)
    return std::nullopt;

  auto digest = new_sha256();
  if (!digest)
    return std::nullopt;
  std::array<unsigned char, 3072> buffer{};
  std::size_t filled = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    int value = base64_digit(text[i]);
    if (value < 0)
      return std::nullopt;
    // Each digit adds six bits, and a byte is taken once eight are pending. For "TW" the digits 19
    // and 22 make 1238 with 12 bits pending; shifting right by 4 gives 77, the letter M, and 4
    // bits wait for the next digit.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      buffer[filled++] = static_cast<unsigned char>((bits >> bit_count) & 0xFF);
      if (filled == buffer.size()) {
        EVP_DigestUpdate(digest.get(), buffer.data(), filled);
        filled = 0;
      }
    }
  }
  // The loop hashes the buffer only when it is full, so the last partial piece, possibly empty, is
  // added here.
  EVP_DigestUpdate(digest.get(), buffer.data(), filled);
  return finish_hex(digest.get());
}

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

bool has_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
  auto digest = new_sha256();
  // Without a digest the answer is an empty string instead of 64 digits.
  if (!digest)
    return {};
  EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
  return finish_hex(digest.get());
}

void clean_files(json& files, BlobMap& blobs) {
  if (!files.is_array())
    return;
  for (auto& file : files) {
    if (!file.is_object() || !has_string(file, "sha256") || !has_string(file, "base64"))
      continue;
    const auto& hash = file["sha256"].get_ref<const std::string&>();
    auto& content = file["base64"].get_ref<std::string&>();
    auto actual = sha256_of_base64(content);
    if (!actual || !same_hex(*actual, hash)) {
      // The hash is the only link between a file object and its stored content: storing this content under
      // this hash would hand it to every file that really has the hash, or hide the real content behind it.
      logger::warn("morvane::commands::database",
                   "[DB] clean_files: the content of an attached file {} its sha256 {}; it stays inside the message",
                   actual ? "does not match" : "is not valid Base64, so it cannot be checked against", hash);
      continue;
    }
    // The content is moved out before the erase, because the reference points into the entry being
    // removed. The key keeps the file's own spelling of the hash, which is what rehydrate_files
    // looks up later.
    blobs[hash] = std::move(content);
    file.erase("base64");
  }
}

Result<void> store_blobs(Connection& connection, const BlobMap& blobs) {
  for (const auto& [hash, content] : blobs) {
    // No transaction is opened here, so entries inserted before a failure stay unless a
    // transaction of the caller undoes them.
    if (auto stored = connection.execute("INSERT OR IGNORE INTO blobs (hash, content) VALUES (?, ?)", hash, content);
        !stored) {
      return stored;
    }
  }
  return {};
}

void collect_hashes(const json& files, HashSet& hashes) {
  if (!files.is_array())
    return;
  for (const auto& file : files) {
    if (file.is_object() && has_string(file, "sha256") && !file.contains("base64")) {
      hashes.insert(file["sha256"].get<std::string>());
    }
  }
}

Result<BlobMap> fetch_blobs(Connection& connection, HashSet hashes) {
  BlobMap found;
  if (hashes.empty())
    return found;
  std::vector<std::string> listed(std::make_move_iterator(hashes.begin()), std::make_move_iterator(hashes.end()));
  for (std::size_t start = 0; start < listed.size(); start += kHashesPerQuery) {
    std::size_t count = std::min(kHashesPerQuery, listed.size() - start);
    // Only placeholders are added to the text; the hashes themselves are bound.
    std::string sql = "SELECT hash, content FROM blobs WHERE hash IN (?";
    for (std::size_t i = 1; i < count; ++i)
      sql += ", ?";
    sql += ")";
    auto statement = MORVANE_TRY(connection.prepare_cached(sql));
    for (std::size_t i = 0; i < count; ++i)
      statement.bind(static_cast<int>(i + 1), listed[start + i]);
    while (true) {
      auto row = MORVANE_TRY(statement.step());
      if (!row)
        break;
      auto hash = MORVANE_TRY(statement.get_text(0));
      auto content = MORVANE_TRY(statement.get_text(1));
      found.insert_or_assign(std::move(hash), std::move(content));
    }
  }
  return found;
}

void rehydrate_files(json& files, const BlobMap& blobs) {
  if (blobs.empty() || !files.is_array())
    return;
  for (auto& file : files) {
    if (!file.is_object() || !has_string(file, "sha256") || file.contains("base64"))
      continue;
    auto it = blobs.find(file["sha256"].get_ref<const std::string&>());
    // A hash without a stored row leaves the file without base64. The content is copied, not
    // moved, since several files may share one hash.
    if (it != blobs.end())
      file["base64"] = it->second;
  }
}

} // namespace morvane::commands::database
