#pragma once

// The `get_env_var` and `list_env_vars` tools' bodies: a workspace's .env file read through the workspace's executor,
// with the values of secret-looking names masked.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"

namespace morvane::workspace_executor {
class WorkspaceExecutor;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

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

// {key, value, isSecret} of the first variable whose name equals `args.key` (ASCII case ignored) in the .env file
// of the folder `args.cwd` (absent or empty: the workspace folder), read through `executor`.
Result<nlohmann::json> get_env_var(const GetEnvVarArgs& args, workspace_executor::WorkspaceExecutor& executor,
                                   const CancellationToken& token = never_cancelled());
// {variables, count} of that file.
Result<nlohmann::json> list_env_vars(const std::optional<std::string>& cwd,
                                     workspace_executor::WorkspaceExecutor& executor,
                                     const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
