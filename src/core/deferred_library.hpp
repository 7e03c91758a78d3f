#pragma once

// A shared library the program loads the first time it calls one of its functions instead of at its start.
//
// A library linked as a dependency is mapped and relocated, with everything it depends on, before `main`; for one
// that pulls in many others and that the start never uses (libcurl, libssh) that is a large part of the start. Such a
// library is not linked: the program defines the library's functions it calls, with the library's own declarations,
// each forwarding to the library's function through MORVANE_DEFERRED_FUNCTION. Those definitions are written at build
// time (cmake/DeferredFunctions.cmake) from a list of the functions, kept beside their users
// (core/crypto_functions.txt, http/curl_functions.txt, workspace/ssh_functions.txt), with what each answers when the
// library is missing; only a function the list cannot describe (one with a variable number of arguments, or whose
// answer without the library is more than a value) is written by hand. A function the program starts to call and no
// list names fails the link, so none is ever missed. The definitions are not exported (the programs are not linked with
// --export-dynamic), so they never stand in for the library's own functions inside it or any other library.

#include <cstddef>
#include <tuple>

namespace morvane::deferred {

// OpenSSL 3's libcrypto; the loader initialises it before opening any library.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";
// libcurl's ABI major version has been 4 since 2006; the file name is that of libcurl's own package.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
// The file name of libssh's package (its ABI major version).
inline constexpr const char* kSshLibrary = "libssh.so.4";

// The library's handle, opened (RTLD_NOW | RTLD_LOCAL) on the first call for this file name and kept; null, with
// one line on standard error, when it cannot be loaded.
void* open_library(const char* file_name);

// The function `name` of the library, or null when the library or the function is missing.
void* find_function(const char* file_name, const char* name);

// The result and parameter types of a function pointer type, so that a forwarder is declared with the types of the
// library's own declaration: `Result<decltype(&::f)> f(Argument<decltype(&::f), 0> a0, ...)`.
template <class Function> struct Signature;
template <class R, class... Arguments> struct Signature<R (*)(Arguments...)> {
  using Result = R;
  using Parameters = std::tuple<Arguments...>;
};
template <class R, class... Arguments> struct Signature<R (*)(Arguments...) noexcept> {
  using Result = R;
  using Parameters = std::tuple<Arguments...>;
};
template <class Function> using Result = typename Signature<Function>::Result;
template <class Function, std::size_t index>
using Argument = std::tuple_element_t<index, typename Signature<Function>::Parameters>;

} // namespace morvane::deferred

// In the body of a forwarding definition: `real`, the library's function of that name (looked up once, on the first
// call), or null when it is missing; the definition then answers as the library does when it cannot do something.
#define MORVANE_DEFERRED_FUNCTION(file_name, name)                                                                     \
  static auto* const real = reinterpret_cast<decltype(&::name)>(::morvane::deferred::find_function(file_name, #name))
