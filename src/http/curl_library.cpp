// libcurl, loaded the first time the program calls it instead of when the program starts (see
// core/deferred_library.hpp): libcurl brings about twenty libraries of its own (TLS, Kerberos, LDAP, IDN,
// compression, HTTP/2), and the start answers its first command without any HTTP.

#include <cstdarg>

#include <curl/curl.h>

#include "core/deferred_library.hpp"

namespace {

// libcurl's ABI major version has been 4 since 2006; the file name is that of libcurl's own package.
constexpr const char* kLibrary = "libcurl.so.4";

constexpr const char* kMissing = "libcurl could not be loaded";

} // namespace

#define MORVANE_CURL_FORWARD(name) MORVANE_DEFERRED_FUNCTION(kLibrary, name)

extern "C" {

CURLcode(curl_global_init)(long flags) {
  MORVANE_CURL_FORWARD(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  MORVANE_CURL_FORWARD(curl_easy_init);
  return real ? real() : nullptr;
}

void(curl_easy_cleanup)(CURL* handle) {
  MORVANE_CURL_FORWARD(curl_easy_cleanup);
  if (real)
    real(handle);
}

// A variadic function cannot pass its arguments on as they are; libcurl reads the one value after the option by
// the option's type, which its number tells (the ranges of CURLOPTTYPE_*), and so does this.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  MORVANE_CURL_FORWARD(curl_easy_setopt);
  if (!real)
    return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = real(handle, option, va_arg(arguments, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = real(handle, option, va_arg(arguments, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = real(handle, option, va_arg(arguments, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    code = real(handle, option, va_arg(arguments, curl_off_t));
  else
    code = real(handle, option, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

// Every CURLINFO_* takes a pointer to where the value goes.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  MORVANE_CURL_FORWARD(curl_easy_getinfo);
  if (!real)
    return CURLE_FAILED_INIT;
  std::va_list arguments;
  va_start(arguments, info);
  CURLcode code = real(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

const char*(curl_easy_strerror)(CURLcode code) {
  MORVANE_CURL_FORWARD(curl_easy_strerror);
  return real ? real(code) : kMissing;
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  MORVANE_CURL_FORWARD(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  MORVANE_CURL_FORWARD(curl_slist_free_all);
  if (real)
    real(list);
}

void(curl_free)(void* pointer) {
  MORVANE_CURL_FORWARD(curl_free);
  if (real)
    real(pointer);
}

CURLM*(curl_multi_init)() {
  MORVANE_CURL_FORWARD(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  MORVANE_CURL_FORWARD(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

// As curl_easy_setopt, with the CURLMOPTTYPE_* ranges (the same numbers).
CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  MORVANE_CURL_FORWARD(curl_multi_setopt);
  if (!real)
    return CURLM_INTERNAL_ERROR;
  std::va_list arguments;
  va_start(arguments, option);
  CURLMcode code = CURLM_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = real(multi, option, va_arg(arguments, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = real(multi, option, va_arg(arguments, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = real(multi, option, va_arg(arguments, void (*)()));
  else
    code = real(multi, option, va_arg(arguments, curl_off_t));
  va_end(arguments);
  return code;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* handle) {
  MORVANE_CURL_FORWARD(curl_multi_add_handle);
  return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* handle) {
  MORVANE_CURL_FORWARD(curl_multi_remove_handle);
  return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  MORVANE_CURL_FORWARD(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready) {
  MORVANE_CURL_FORWARD(curl_multi_poll);
  return real ? real(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) {
  MORVANE_CURL_FORWARD(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  MORVANE_CURL_FORWARD(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

const char*(curl_multi_strerror)(CURLMcode code) {
  MORVANE_CURL_FORWARD(curl_multi_strerror);
  return real ? real(code) : kMissing;
}

CURLU*(curl_url)() {
  MORVANE_CURL_FORWARD(curl_url);
  return real ? real() : nullptr;
}

void(curl_url_cleanup)(CURLU* url) {
  MORVANE_CURL_FORWARD(curl_url_cleanup);
  if (real)
    real(url);
}

CURLUcode(curl_url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  MORVANE_CURL_FORWARD(curl_url_set);
  return real ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode(curl_url_get)(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  MORVANE_CURL_FORWARD(curl_url_get);
  return real ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char*(curl_url_strerror)(CURLUcode code) {
  MORVANE_CURL_FORWARD(curl_url_strerror);
  return real ? real(code) : kMissing;
}

} // extern "C"
