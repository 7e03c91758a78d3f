#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Sealing of the credential file with a key bound to this machine: SHA-256 of "{host name}::{salt}", AES-256-GCM
// with a fresh 12-byte nonce. The sealed form is nonce, ciphertext, 16-byte tag.

namespace morvane::user_settings::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The salt when MORVANE_CREDENTIALS_SALT is unset or empty. Files sealed by earlier builds used exactly this value;
// changing it makes every existing credential file unreadable.
inline constexpr std::string_view kDefaultSalt = "morvane-user-settings-7c1e5a9f3b2d-credkey";

// The salt in force: MORVANE_CREDENTIALS_SALT, or kDefaultSalt.
std::string settings_salt();

// The kernel's host name (gethostname), or the empty text when it cannot be read or is not valid UTF-8.
std::string host_name();

// SHA-256 of "{host_name()}::{settings_salt()}", derived anew on every call.
std::array<std::uint8_t, 32> derive_settings_key();

// Nonce followed by ciphertext and tag. Error: "Encryption failed: {}".
Result<std::string> encrypt_bytes(std::string_view plaintext);

// Errors: "Encrypted data too short" (fewer than 28 bytes), "Decryption failed: {}".
Result<std::string> decrypt_bytes(std::string_view sealed);

} // namespace morvane::user_settings::crypto
