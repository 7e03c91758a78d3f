#include "core/deferred_library.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <openssl/crypto.h>

namespace morvane::deferred {
namespace {

// OpenSSL registers its own clean-up to run at exit the first time it is initialised. Registered while the program
// runs (by a library loaded here, or by libssh or libcurl, which use OpenSSL), that clean-up runs before the exit work
// registered at the start, while threads still closing SSH sessions draw random bytes from it, and they crash. So
// before this loader opens any library, OpenSSL is initialised without it; the process's end frees its memory anyway.
void initialise_openssl_without_exit_cleanup() {
  void* crypto = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!crypto)
    return; // reported when something needs it
  using Init = int (*)(std::uint64_t, const void*);
  if (auto init = reinterpret_cast<Init>(::dlsym(crypto, "OPENSSL_init_crypto")))
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace

void* open_library(const char* file_name) {
  // Never destroyed: the program's exit work (a client's or a session's destructor) may call a library function for
  // the first time after static objects made later than it have been destroyed.
  static auto* const mutex = new std::mutex;
  static auto* const opened = new std::map<std::string, void*, std::less<>>;
  std::lock_guard lock(*mutex);
  auto found = opened->find(file_name);
  if (found != opened->end())
    return found->second;
  static const bool openssl_ready = (initialise_openssl_without_exit_cleanup(), true);
  (void)openssl_ready;
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    std::fprintf(stderr, "cannot load %s: %s\n", file_name, ::dlerror());
  opened->emplace(file_name, handle);
  return handle;
}

void* find_function(const char* file_name, const char* name) {
  void* handle = open_library(file_name);
  return handle ? ::dlsym(handle, name) : nullptr;
}

} // namespace morvane::deferred
