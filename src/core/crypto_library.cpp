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

namespace {

// The file name of OpenSSL 3's package.
constexpr const char* kLibrary = "libcrypto.so.3";

} // namespace

#define MORVANE_CRYPTO_FORWARD(name) MORVANE_DEFERRED_FUNCTION(kLibrary, name)

extern "C" {

void ERR_clear_error() {
  MORVANE_CRYPTO_FORWARD(ERR_clear_error);
  if (real)
    real();
}

unsigned long ERR_get_error() {
  MORVANE_CRYPTO_FORWARD(ERR_get_error);
  return real ? real() : 0;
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
  MORVANE_CRYPTO_FORWARD(RAND_bytes);
  return real ? real(buffer, count) : 0;
}

const EVP_MD* EVP_sha1() {
  MORVANE_CRYPTO_FORWARD(EVP_sha1);
  return real ? real() : nullptr;
}

const EVP_MD* EVP_sha256() {
  MORVANE_CRYPTO_FORWARD(EVP_sha256);
  return real ? real() : nullptr;
}

const EVP_CIPHER* EVP_aes_256_gcm() {
  MORVANE_CRYPTO_FORWARD(EVP_aes_256_gcm);
  return real ? real() : nullptr;
}

EVP_MD_CTX* EVP_MD_CTX_new() {
  MORVANE_CRYPTO_FORWARD(EVP_MD_CTX_new);
  return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  MORVANE_CRYPTO_FORWARD(EVP_MD_CTX_free);
  if (real)
    real(context);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  MORVANE_CRYPTO_FORWARD(EVP_DigestInit_ex);
  return real ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  MORVANE_CRYPTO_FORWARD(EVP_DigestUpdate);
  return real ? real(context, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  MORVANE_CRYPTO_FORWARD(EVP_DigestFinal_ex);
  return real ? real(context, digest, size) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
               ENGINE* engine) {
  MORVANE_CRYPTO_FORWARD(EVP_Digest);
  return real ? real(data, count, digest, size, type, engine) : 0;
}

int EVP_EncodeBlock(unsigned char* out, const unsigned char* in, int length) {
  MORVANE_CRYPTO_FORWARD(EVP_EncodeBlock);
  return real ? real(out, in, length) : -1;
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() {
  MORVANE_CRYPTO_FORWARD(EVP_CIPHER_CTX_new);
  return real ? real() : nullptr;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* context) {
  MORVANE_CRYPTO_FORWARD(EVP_CIPHER_CTX_free);
  if (real)
    real(context);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* context, int type, int argument, void* pointer) {
  MORVANE_CRYPTO_FORWARD(EVP_CIPHER_CTX_ctrl);
  return real ? real(context, type, argument, pointer) : 0;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                       const unsigned char* iv) {
  MORVANE_CRYPTO_FORWARD(EVP_EncryptInit_ex);
  return real ? real(context, cipher, engine, key, iv) : 0;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                      int in_length) {
  MORVANE_CRYPTO_FORWARD(EVP_EncryptUpdate);
  return real ? real(context, out, out_length, in, in_length) : 0;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length) {
  MORVANE_CRYPTO_FORWARD(EVP_EncryptFinal_ex);
  return real ? real(context, out, out_length) : 0;
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                       const unsigned char* iv) {
  MORVANE_CRYPTO_FORWARD(EVP_DecryptInit_ex);
  return real ? real(context, cipher, engine, key, iv) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                      int in_length) {
  MORVANE_CRYPTO_FORWARD(EVP_DecryptUpdate);
  return real ? real(context, out, out_length, in, in_length) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length) {
  MORVANE_CRYPTO_FORWARD(EVP_DecryptFinal_ex);
  return real ? real(context, out, out_length) : 0;
}

unsigned char* SHA256(const unsigned char* data, size_t count, unsigned char* digest) {
  MORVANE_CRYPTO_FORWARD(SHA256);
  return real ? real(data, count, digest) : nullptr;
}

unsigned char* HMAC(const EVP_MD* type, const void* key, int key_length, const unsigned char* data, size_t count,
                    unsigned char* digest, unsigned int* digest_length) {
  MORVANE_CRYPTO_FORWARD(HMAC);
  return real ? real(type, key, key_length, data, count, digest, digest_length) : nullptr;
}

} // extern "C"
