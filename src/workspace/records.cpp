// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "workspace/test_connection_params.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::ssh_discovery::TestConnectionParams>
read_value<commands::ssh_discovery::TestConnectionParams>(const nlohmann::json&);
} // namespace morvane::json
