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

#define MORVANE_CURL_FORWARD(name) MORVANE_DEFERRED_FUNCTION(kLibrary, name)
#define MORVANE_CURL_CALL(name, ...) MORVANE_DEFERRED_CALL(kLibrary, name, __VA_ARGS__)
#define MORVANE_CURL_CALL_VOID(name, ...) MORVANE_DEFERRED_CALL_VOID(kLibrary, name, __VA_ARGS__)

extern "C" {

CURLcode(curl_global_init)(long flags) {
  MORVANE_CURL_CALL(curl_global_init, CURLE_FAILED_INIT, flags);
}

CURL*(curl_easy_init)() {
  MORVANE_CURL_CALL(curl_easy_init, nullptr);
}

void(curl_easy_cleanup)(CURL* handle) {
  MORVANE_CURL_CALL_VOID(curl_easy_cleanup, handle);
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  MORVANE_CURL_FORWARD(curl_easy_setopt);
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
  MORVANE_CURL_CALL(curl_easy_strerror, kMissing, code);
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  MORVANE_CURL_CALL(curl_slist_append, nullptr, list, text);
}

void(curl_slist_free_all)(curl_slist* list) {
  MORVANE_CURL_CALL_VOID(curl_slist_free_all, list);
}

void(curl_free)(void* pointer) {
  MORVANE_CURL_CALL_VOID(curl_free, pointer);
}

CURLM*(curl_multi_init)() {
  MORVANE_CURL_CALL(curl_multi_init, nullptr);
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  MORVANE_CURL_CALL(curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi);
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  MORVANE_CURL_FORWARD(curl_multi_setopt);
  if (!real)
    return CURLM_INTERNAL_ERROR;
  std::va_list arguments;
  va_start(arguments, option);
  CURLMcode code = set_option(real, multi, option, arguments);
  va_end(arguments);
  return code;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* handle) {
  MORVANE_CURL_CALL(curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi, handle);
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* handle) {
  MORVANE_CURL_CALL(curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi, handle);
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  MORVANE_CURL_CALL(curl_multi_perform, CURLM_INTERNAL_ERROR, multi, running);
}

CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready) {
  MORVANE_CURL_CALL(curl_multi_poll, CURLM_INTERNAL_ERROR, multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) {
  MORVANE_CURL_CALL(curl_multi_wakeup, CURLM_INTERNAL_ERROR, multi);
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  MORVANE_CURL_CALL(curl_multi_info_read, nullptr, multi, left);
}

const char*(curl_multi_strerror)(CURLMcode code) {
  MORVANE_CURL_CALL(curl_multi_strerror, kMissing, code);
}

CURLU*(curl_url)() {
  MORVANE_CURL_CALL(curl_url, nullptr);
}

void(curl_url_cleanup)(CURLU* url) {
  MORVANE_CURL_CALL_VOID(curl_url_cleanup, url);
}

CURLUcode(curl_url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  MORVANE_CURL_CALL(curl_url_set, CURLUE_OUT_OF_MEMORY, url, part, text, flags);
}

CURLUcode(curl_url_get)(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  MORVANE_CURL_CALL(curl_url_get, CURLUE_OUT_OF_MEMORY, url, part, text, flags);
}

const char*(curl_url_strerror)(CURLUcode code) {
  MORVANE_CURL_CALL(curl_url_strerror, kMissing, code);
}

} // extern "C"
