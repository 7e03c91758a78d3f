#pragma once

// Small pieces of HTTP shared by the provider requests of this folder.

#include <string>
#include <string_view>

namespace morvane::providers::wire {

// "404 Not Found": the status code and its reason phrase (the code alone for a code without a standard phrase).
std::string status_line(int status);

// `text` percent-encoded for one path segment or query value: only unreserved characters stay as they are.
std::string percent_encode(std::string_view text);

// A failure text of the HTTP client without the request's address ("Request to {url} failed: {cause}" -> cause).
std::string without_url(const std::string& failure);

// The origin of an absolute http(s) URL, lower-cased, with the scheme's default port left out:
// "HTTPS://Host:443/a?b" -> "https://host". Empty when `url` is not an absolute http or https URL.
std::string origin_of(std::string_view url);

// True when the host of `origin` is a loopback address (127.0.0.0/8, ::1 or localhost).
bool is_loopback_origin(std::string_view origin);

} // namespace morvane::providers::wire
