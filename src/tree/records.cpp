// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "tree/message_tree_params.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::message_tree::SendMessageParams>
read_value<commands::message_tree::SendMessageParams>(const nlohmann::json&);
template Result<commands::message_tree::EditMessageParams>
read_value<commands::message_tree::EditMessageParams>(const nlohmann::json&);
} // namespace morvane::json
