#pragma once

// The request the proxy command forwards (its argument "req").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::interactions {

// Its headers may hold credentials: never render this record in logs.
struct ProxyRequest {
  // The running request is kept under this id so that an abort by message id stops it.
  std::string message_id;
  // As the caller wrote it.
  std::string method;
  std::string url;
  // May be empty, but the key is required.
  std::map<std::string, std::string> headers;
  // The JSON request body; null reads as absent.
  std::optional<nlohmann::json> body;

  static constexpr std::string_view json_name = "ProxyRequest";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("message_id", &ProxyRequest::message_id),
        field("method", &ProxyRequest::method),
        field("url", &ProxyRequest::url),
        field("headers", &ProxyRequest::headers),
        field("body", &ProxyRequest::body),
    };
  }
};

} // namespace morvane::commands::interactions

// The readers are compiled once, in providers/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::interactions::ProxyRequest>
read_value<commands::interactions::ProxyRequest>(const nlohmann::json&);
} // namespace morvane::json
