/*
 * Seals and opens byte strings with AES-256-GCM under a key computed from the host name and the
 * salt. The key is not stored: both directions derive it again through ScopedKey, so text sealed
 * under one host name and salt opens only under the same pair. encrypt_bytes lays out nonce,
 * ciphertext and tag in one string, and decrypt_bytes cuts it at the same offsets.
 */
#include "settings/crypto.hpp"

#include "core/utf8.hpp"
#include "settings/settings_dir.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace morvane::user_settings::crypto {

namespace {

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread does not pick up a stale one.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); } // also wipes the key schedule
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Holds the derived key and overwrites it when the operation ends, whichever way it ends.
struct ScopedKey {
  std::array<std::uint8_t, 32> bytes = derive_settings_key();
  ~ScopedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

} // namespace

std::string settings_salt() {
  if (const char* value = std::getenv("MORVANE_CREDENTIALS_SALT"); value && value[0] != '\0')
    return value;
  return std::string(kDefaultSalt);
}

std::string host_name() {
  // One byte more than is passed to gethostname: the last byte stays zero, so the text is
  // terminated even if a long name is cut without a NUL.
  char buffer[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0)
    return {};
  std::string name(buffer); // cut at the first NUL
  return utf8_valid(name) ? name : std::string{};
}

std::array<std::uint8_t, 32> derive_settings_key() {
  // Renaming the host changes the key. Host "alpha" with salt "x" hashes "alpha::x"; an unreadable
  // name leaves "::x".
  std::string material = host_name() + "::" + settings_salt();
  std::array<std::uint8_t, 32> key{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

Result<std::string> encrypt_bytes(std::string_view plaintext) {
  ScopedKey key;
  // Sized once for all three parts. A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes: nonce at 0 to
  // 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1)
    return fail("Encryption failed: {}", openssl_error("no random bytes"));
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order matters: cipher, nonce length, then key and nonce, and the tag can be fetched only
  // after the final call. The first failing step ends the chain.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), out) != 1 ||
      EVP_EncryptUpdate(context.get(), out + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + plaintext.size()) != 1) {
    return fail("Encryption failed: {}", openssl_error("cipher error"));
  }
  return sealed;
}

Result<std::string> decrypt_bytes(std::string_view sealed) {
  // Without this check the subtraction below would wrap around. Exactly 28 bytes is valid and
  // opens to the empty text.
  if (sealed.size() < kNonceSize + kTagSize)
    return fail("Encrypted data too short");
  ScopedKey key;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t cipher_size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is handed over through a copy: the control call takes a non-const pointer.
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + cipher_size, in + sealed.size(), tag.begin());
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The update call already writes plaintext, but only the final call checks the tag, so the
  // output counts for nothing until the whole chain has succeeded.
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), in) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, in + kNonceSize, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1;
  // Wipes output that was never authenticated and empties the error queue. Every failure in the
  // chain gives this same message.
  if (!opened) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Decryption failed: {}", "the data does not authenticate under this machine's key");
  }
  return plain;
}

} // namespace morvane::user_settings::crypto
