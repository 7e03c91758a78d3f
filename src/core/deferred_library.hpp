#pragma once

// A shared library the program loads the first time it calls one of its functions instead of at its start.
//
// A library linked as a dependency is mapped and relocated, with everything it depends on, before `main`; for one
// that pulls in many others and that the start never uses (libcurl, libssh) that is a large part of the start. Such a
// library is not linked: a source file defines the library's functions the program calls, with the library's own
// declarations, each forwarding to the library's function through MORVANE_DEFERRED_FUNCTION. A function the program
// starts to call and that file does not define fails the link, so none is ever missed. The definitions are not
// exported (the programs are not linked with --export-dynamic), so they never stand in for the library's own
// functions inside it or any other library.

namespace morvane::deferred {

// OpenSSL 3's libcrypto: its forwarders live in core/crypto_library.cpp, and the loader initialises it first.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The library's handle, opened (RTLD_NOW | RTLD_LOCAL) on the first call for this file name and kept; null, with
// one line on standard error, when it cannot be loaded.
void* open_library(const char* file_name);

// The function `name` of the library, or null when the library or the function is missing.
void* find_function(const char* file_name, const char* name);

} // namespace morvane::deferred

// In the body of a forwarding definition: `real`, the library's function of that name (looked up once, on the first
// call), or null when it is missing; the definition then answers as the library does when it cannot do something.
#define MORVANE_DEFERRED_FUNCTION(file_name, name)                                                                     \
  static auto* const real = reinterpret_cast<decltype(&::name)>(::morvane::deferred::find_function(file_name, #name))

// The whole body of most forwarders: the library's function called with the arguments, or `fallback` without it.
#define MORVANE_DEFERRED_CALL(file_name, name, fallback, ...)                                                          \
  MORVANE_DEFERRED_FUNCTION(file_name, name);                                                                          \
  return real ? real(__VA_ARGS__) : fallback

// The same for a function that returns nothing: without the library it does nothing.
#define MORVANE_DEFERRED_CALL_VOID(file_name, name, ...)                                                               \
  MORVANE_DEFERRED_FUNCTION(file_name, name);                                                                          \
  if (real)                                                                                                            \
  real(__VA_ARGS__)
