// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "system/clear_data_options.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::system::ClearDataOptions>
read_value<commands::system::ClearDataOptions>(const nlohmann::json&);
} // namespace morvane::json
