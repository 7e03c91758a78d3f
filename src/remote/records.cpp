// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "remote/messages.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::remote_server::ClientMessage>
    read_text<commands::remote_server::ClientMessage>(std::string_view);
template Result<commands::remote_server::WsInvokeResult>
read_value<commands::remote_server::WsInvokeResult>(const nlohmann::json&);
} // namespace morvane::json
