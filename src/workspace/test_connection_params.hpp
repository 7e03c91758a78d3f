#pragma once

// The argument of `test_ssh_connection`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::ssh_discovery {

struct TestConnectionParams {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  // The interface's choice ("key" by default); the test always authenticates with a private key.
  std::optional<std::string> auth_method;
  // Absent or empty: the test looks for the user's default key files.
  std::optional<std::string> identity_file;

  static constexpr std::string_view json_name = "TestConnectionParams";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("host", &TestConnectionParams::host),
        field("port", &TestConnectionParams::port),
        field("user", &TestConnectionParams::user),
        field("authMethod", &TestConnectionParams::auth_method),
        field("identityFile", &TestConnectionParams::identity_file),
    };
  }
};

} // namespace morvane::commands::ssh_discovery

// The readers are compiled once, in workspace/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::ssh_discovery::TestConnectionParams>
read_value<commands::ssh_discovery::TestConnectionParams>(const nlohmann::json&);
} // namespace morvane::json
