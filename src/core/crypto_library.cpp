// The two forwarders of OpenSSL's libcrypto that crypto_functions.txt cannot describe: without the library they do
// more than return a value (see core/deferred_library.hpp).

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/deferred_library.hpp"

using morvane::deferred::kCryptoLibrary;

extern "C" {

void ERR_error_string_n(unsigned long error, char* buffer, size_t length) {
  MORVANE_DEFERRED_FUNCTION(kCryptoLibrary, ERR_error_string_n);
  if (real) {
    real(error, buffer, length);
  } else if (length > 0) {
    buffer[0] = '\0';
  }
}

void OPENSSL_cleanse(void* pointer, size_t length) {
  MORVANE_DEFERRED_FUNCTION(kCryptoLibrary, OPENSSL_cleanse);
  if (real) {
    real(pointer, length);
    return;
  }
  // Without the library the bytes are still wiped, through a pointer the compiler cannot see through.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(pointer);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = 0;
}

} // extern "C"
