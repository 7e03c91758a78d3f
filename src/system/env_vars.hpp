#pragma once

// The `get_env_var` and `list_env_vars` tools' bodies: a workspace's .env file read through the workspace's executor,
// with the values of secret-looking names masked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspaceFiles;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

// One variable of a .env file, its value masked when its name looks secret.
struct EnvVariable {
  std::string key;
  std::string value;
  bool is_secret = false;

  static constexpr std::string_view json_name = "EnvVariable";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("key", &EnvVariable::key), field("value", &EnvVariable::value),
                      field("isSecret", &EnvVariable::is_secret)};
  }
  friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};

struct EnvVariables {
  std::vector<EnvVariable> variables;
  std::uint64_t count = 0;

  static constexpr std::string_view json_name = "EnvVariables";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("variables", &EnvVariables::variables), field("count", &EnvVariables::count)};
  }
};

// True when the lower-cased name holds one of the secret words (key, secret, token, password, passwd, pwd, auth,
// credential) anywhere: MONKEY and OAUTH_URL count.
bool is_secret_key(std::string_view name);

// "****" for up to four bytes; else the first two and last two bytes around "...", each end moved inwards to a
// character boundary so that no character is ever split.
std::string mask_value(std::string_view value);

// A value with a password in a URL's user-info part ("postgres://user:pw@host/db") with that password masked;
// nothing when the value holds none.
std::optional<std::string> mask_url_password(std::string_view value);

// The (name, value) pairs of a .env text in file order: no quoting, escapes, `export` or comments after values
// are interpreted.
std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text);

// The first variable whose name equals `args.key` (ASCII case ignored) in the .env file of the folder `args.cwd`
// (absent or empty: the workspace folder), read through `executor`.
Result<EnvVariable> get_env_var(const GetEnvVarArgs& args, workspace_executor::WorkspaceFiles& executor,
                                const CancellationToken& token = never_cancelled());
// Every variable of that file.
Result<EnvVariables> list_env_vars(const std::optional<std::string>& cwd, workspace_executor::WorkspaceFiles& executor,
                                   const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
