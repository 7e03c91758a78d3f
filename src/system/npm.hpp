#pragma once

// The `npm_install` and `npm_list` tools' bodies, run through the workspace's executor.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspacePrograms;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

struct NpmPackage {
  std::string name;
  std::string version;
  bool dev = false;

  static constexpr std::string_view json_name = "NpmPackage";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &NpmPackage::name), field("version", &NpmPackage::version),
                      field("dev", &NpmPackage::dev)};
  }
  friend bool operator==(const NpmPackage&, const NpmPackage&) = default;
};

// A finished `npm install`: what it installed and its output.
struct NpmInstallResult {
  bool success = true;
  std::string message;
  std::string output;

  static constexpr std::string_view json_name = "NpmInstallResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &NpmInstallResult::success), field("message", &NpmInstallResult::message),
                      field("output", &NpmInstallResult::output)};
  }
};

// `npm install` in the folder `args.cwd` (absent: the workspace folder).
Result<NpmInstallResult> npm_install(const NpmInstallArgs& args, workspace_executor::WorkspacePrograms& executor,
                                     const CancellationToken& token = never_cancelled());
// The direct dependencies of the project in `folder` (empty: the workspace folder): the others by name, then the
// development ones by name.
Result<std::vector<NpmPackage>> npm_list(const std::string& folder, workspace_executor::WorkspacePrograms& executor,
                                         const CancellationToken& token = never_cancelled());
// The packages of `npm list --json` output, by name; an unexpected shape gives none.
Result<std::vector<NpmPackage>> parse_npm_list(std::string_view json_text);

} // namespace morvane::commands::system
