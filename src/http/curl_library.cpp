// The forwarders of libcurl that curl_functions.txt cannot describe: the three that take a variable number of
// arguments (see core/deferred_library.hpp).

#include <cstdarg>

#include <curl/curl.h>

#include "core/deferred_library.hpp"

using morvane::deferred::kCurlLibrary;

namespace {

// A variadic function cannot pass its arguments on as they are. libcurl reads the one value after an option by the
// option's type, which its number tells (the ranges of CURLOPTTYPE_*, which the multi options share), and so does
// this.
template <typename Code, typename Handle, typename Option>
Code set_option(Code (*real)(Handle, Option, ...), Handle handle, Option option, std::va_list arguments) {
  if (option < CURLOPTTYPE_OBJECTPOINT)
    return real(handle, option, va_arg(arguments, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT)
    return real(handle, option, va_arg(arguments, void*));
  if (option < CURLOPTTYPE_OFF_T)
    return real(handle, option, va_arg(arguments, void (*)()));
  if (option < CURLOPTTYPE_BLOB)
    return real(handle, option, va_arg(arguments, curl_off_t));
  return real(handle, option, va_arg(arguments, void*));
}

} // namespace

extern "C" {

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  MORVANE_DEFERRED_FUNCTION(kCurlLibrary, curl_easy_setopt);
  if (!real)
    return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode code = set_option(real, handle, option, arguments);
  va_end(arguments);
  return code;
}

// Every CURLINFO_* takes a pointer to where the value goes.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  MORVANE_DEFERRED_FUNCTION(kCurlLibrary, curl_easy_getinfo);
  if (!real)
    return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, info);
  CURLcode code = real(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  MORVANE_DEFERRED_FUNCTION(kCurlLibrary, curl_multi_setopt);
  if (!real)
    return CURLM_INTERNAL_ERROR;
  std::va_list arguments;
  va_start(arguments, option);
  CURLMcode code = set_option(real, multi, option, arguments);
  va_end(arguments);
  return code;
}

} // extern "C"
