#pragma once

// The `http_request` tool's body: one request of the model's design sent from the workspace's machine through its
// executor, and the response read back.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspaceNetwork;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string url;

  static constexpr std::string_view json_name = "HttpResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("status", &HttpResponse::status), field("statusText", &HttpResponse::status_text),
                      field("headers", &HttpResponse::headers), field("body", &HttpResponse::body),
                      field("url", &HttpResponse::url)};
  }
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

inline constexpr std::size_t kResponseBodyCharacterLimit = 100'000;

// The time limit in seconds: 30 when absent, at most 120.
std::uint64_t http_time_limit(const HttpRequestArgs& args);

// The registered reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(int status);

// `body` cut after 100,000 characters (never inside one) with the truncation notice.
std::string cap_response_body(std::string body);

// Sends the request from the workspace's machine: http and https only (redirects too), redirects followed unless the
// request carries an API-key header. Any status is a response.
Result<HttpResponse> http_request(const HttpRequestArgs& args, workspace_executor::WorkspaceNetwork& executor,
                                  const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
