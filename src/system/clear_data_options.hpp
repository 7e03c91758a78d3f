#pragma once

// The argument `options` of `clear_selected_data`: which stores to remove, then restart or quit. Every flag is
// required, so the interface must state each choice; a missing one refuses the call before anything is deleted.

#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

struct ClearDataOptions {
  bool delete_database = false;
  bool delete_credentials = false;
  bool delete_mcp_servers = false;
  bool delete_workspace_profiles = false;
  bool delete_preferences = false;
  // True restarts the application after clearing; false quits it.
  bool restart = false;

  static constexpr std::string_view json_name = "ClearDataOptions";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("deleteDatabase", &ClearDataOptions::delete_database),
        field("deleteCredentials", &ClearDataOptions::delete_credentials),
        field("deleteMcpServers", &ClearDataOptions::delete_mcp_servers),
        field("deleteWorkspaceProfiles", &ClearDataOptions::delete_workspace_profiles),
        field("deletePreferences", &ClearDataOptions::delete_preferences),
        field("restart", &ClearDataOptions::restart),
    };
  }
};

} // namespace morvane::commands::system

// The readers are compiled once, in system/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::system::ClearDataOptions>
read_value<commands::system::ClearDataOptions>(const nlohmann::json&);
} // namespace morvane::json
