// OpenSSL's libcrypto, loaded the first time the program calls it instead of when the program starts (see
// core/deferred_library.hpp): it is one of the largest libraries the program uses, and only hashing, the settings'
// encryption and random bytes need it, none of them before the first answer. Its users are in several folders, so
// the forwarders live here, below all of them.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/deferred_library.hpp"

using morvane::deferred::kCryptoLibrary;

#define MORVANE_CRYPTO_FORWARD(name) MORVANE_DEFERRED_FUNCTION(kCryptoLibrary, name)
#define MORVANE_CRYPTO_CALL(name, ...) MORVANE_DEFERRED_CALL(kCryptoLibrary, name, __VA_ARGS__)
#define MORVANE_CRYPTO_CALL_VOID(name, ...) MORVANE_DEFERRED_CALL_VOID(kCryptoLibrary, name, __VA_ARGS__)

extern "C" {

void ERR_clear_error() {
  MORVANE_CRYPTO_CALL_VOID(ERR_clear_error);
}

unsigned long ERR_get_error() {
  MORVANE_CRYPTO_CALL(ERR_get_error, 0);
}

void ERR_error_string_n(unsigned long error, char* buffer, size_t length) {
  MORVANE_CRYPTO_FORWARD(ERR_error_string_n);
  if (real) {
    real(error, buffer, length);
  } else if (length > 0) {
    buffer[0] = '\0';
  }
}

void OPENSSL_cleanse(void* pointer, size_t length) {
  MORVANE_CRYPTO_FORWARD(OPENSSL_cleanse);
  if (real) {
    real(pointer, length);
    return;
  }
  // Without the library the bytes are still wiped, through a pointer the compiler cannot see through.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(pointer);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = 0;
}

int RAND_bytes(unsigned char* buffer, int count) {
  MORVANE_CRYPTO_CALL(RAND_bytes, 0, buffer, count);
}

const EVP_MD* EVP_sha1() {
  MORVANE_CRYPTO_CALL(EVP_sha1, nullptr);
}

const EVP_MD* EVP_sha256() {
  MORVANE_CRYPTO_CALL(EVP_sha256, nullptr);
}

const EVP_CIPHER* EVP_aes_256_gcm() {
  MORVANE_CRYPTO_CALL(EVP_aes_256_gcm, nullptr);
}

EVP_MD_CTX* EVP_MD_CTX_new() {
  MORVANE_CRYPTO_CALL(EVP_MD_CTX_new, nullptr);
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  MORVANE_CRYPTO_CALL_VOID(EVP_MD_CTX_free, context);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  MORVANE_CRYPTO_CALL(EVP_DigestInit_ex, 0, context, type, engine);
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  MORVANE_CRYPTO_CALL(EVP_DigestUpdate, 0, context, data, count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  MORVANE_CRYPTO_CALL(EVP_DigestFinal_ex, 0, context, digest, size);
}

int EVP_Digest(const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
               ENGINE* engine) {
  MORVANE_CRYPTO_CALL(EVP_Digest, 0, data, count, digest, size, type, engine);
}

int EVP_EncodeBlock(unsigned char* out, const unsigned char* in, int length) {
  MORVANE_CRYPTO_CALL(EVP_EncodeBlock, -1, out, in, length);
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() {
  MORVANE_CRYPTO_CALL(EVP_CIPHER_CTX_new, nullptr);
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* context) {
  MORVANE_CRYPTO_CALL_VOID(EVP_CIPHER_CTX_free, context);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* context, int type, int argument, void* pointer) {
  MORVANE_CRYPTO_CALL(EVP_CIPHER_CTX_ctrl, 0, context, type, argument, pointer);
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                       const unsigned char* iv) {
  MORVANE_CRYPTO_CALL(EVP_EncryptInit_ex, 0, context, cipher, engine, key, iv);
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                      int in_length) {
  MORVANE_CRYPTO_CALL(EVP_EncryptUpdate, 0, context, out, out_length, in, in_length);
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length) {
  MORVANE_CRYPTO_CALL(EVP_EncryptFinal_ex, 0, context, out, out_length);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                       const unsigned char* iv) {
  MORVANE_CRYPTO_CALL(EVP_DecryptInit_ex, 0, context, cipher, engine, key, iv);
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                      int in_length) {
  MORVANE_CRYPTO_CALL(EVP_DecryptUpdate, 0, context, out, out_length, in, in_length);
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length) {
  MORVANE_CRYPTO_CALL(EVP_DecryptFinal_ex, 0, context, out, out_length);
}

unsigned char* SHA256(const unsigned char* data, size_t count, unsigned char* digest) {
  MORVANE_CRYPTO_CALL(SHA256, nullptr, data, count, digest);
}

unsigned char* HMAC(const EVP_MD* type, const void* key, int key_length, const unsigned char* data, size_t count,
                    unsigned char* digest, unsigned int* digest_length) {
  MORVANE_CRYPTO_CALL(HMAC, nullptr, type, key, key_length, data, count, digest, digest_length);
}

} // extern "C"
