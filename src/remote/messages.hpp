#pragma once

// The messages of the remote-access relay: what a remote browser sends over the WebSocket, and the main window's
// answer to a relayed command call.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::remote_server {

namespace client_message {

// The server's PIN as the user entered it.
struct Auth {
  std::string pin;

  static constexpr std::string_view json_name = "ClientMessage::Auth";
  static auto json_fields() { return std::tuple{morvane::json::field("pin", &Auth::pin)}; }
};

// The token a browser was given when it entered the right PIN: it signs in without the PIN, whatever guessers
// are doing meanwhile.
struct AuthToken {
  std::string token;

  static constexpr std::string_view json_name = "ClientMessage::AuthToken";
  static auto json_fields() { return std::tuple{morvane::json::field("token", &AuthToken::token)}; }
};

// A call of `command` with its named arguments; `id` is the browser's own and comes back with the result.
struct Invoke {
  std::string id;
  std::string command;
  // Exactly as sent; null is a value, not a missing key.
  nlohmann::json args;

  static constexpr std::string_view json_name = "ClientMessage::Invoke";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &Invoke::id), field("command", &Invoke::command), field("args", &Invoke::args)};
  }
};

} // namespace client_message

// One text frame from a browser, read from its JSON text. Variant names are matched exactly ("invoke" fails).
struct ClientMessage : std::variant<client_message::Auth, client_message::AuthToken, client_message::Invoke> {
  using variant::variant;
  static constexpr std::string_view json_name = "ClientMessage";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 3> json_tags{"Auth", "AuthToken", "Invoke"};
};

// The outcome of one relayed call (`ws_invoke_response`): the interface sets `ok` on success and `err` on failure,
// the other one null.
struct WsInvokeResult {
  std::string id;
  // The call's value as the JSON text the main window wrote, passed on as it is so that the browser reads its keys
  // in the same order as the main window did; null reads as absent.
  std::optional<std::string> ok;
  std::optional<std::string> err;

  static constexpr std::string_view json_name = "WsInvokeResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &WsInvokeResult::id), field("ok", &WsInvokeResult::ok),
                      field("err", &WsInvokeResult::err)};
  }
};

} // namespace morvane::commands::remote_server

// The readers are compiled once, in remote/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
template <class T> Result<T> read_text(std::string_view text);
extern template Result<commands::remote_server::ClientMessage>
    read_text<commands::remote_server::ClientMessage>(std::string_view);
extern template Result<commands::remote_server::WsInvokeResult>
read_value<commands::remote_server::WsInvokeResult>(const nlohmann::json&);
} // namespace morvane::json
