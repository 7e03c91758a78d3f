#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::commands::remote_server {

inline constexpr std::uint16_t kDefaultPort = 7878;

// The port a stored `remote_server_port` value names: a JSON number or a text of decimal digits with an optional
// leading "+", from 1 to 65535; nullopt for anything else (fractions and negative numbers included).
std::optional<std::uint16_t> port_from_preference(const nlohmann::json& value);

// What the preferences ask of this launch: nullopt unless `remote_server_auto_start` holds the JSON value true, then
// the port of `remote_server_port` (7878 when missing or unusable). Set-up reads it before any call is handled, so
// that a call which changes the preferences while the program starts takes effect at the next launch, not at this
// one.
std::optional<std::uint16_t> launch_port(const shell::AppHandle& app);

// The automatic start, run once as a background task by set-up with what `launch_port` read: does nothing on
// nullopt; otherwise starts the server on that port with a fresh PIN and emits "remote-server-auto-started" with
// the port and PIN, or logs "[RemoteServer] Auto-start failed: {}".
void auto_start(shell::AppHandle app, std::optional<std::uint16_t> port);

// "remote-server-auto-started": the server started by itself at start-up, and the PIN it asks for.
struct RemoteServerAutoStarted {
  static constexpr std::string_view event_name = "remote-server-auto-started";
  std::uint16_t port = 0;
  std::string pin;

  static constexpr std::string_view json_name = "RemoteServerAutoStarted";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("port", &RemoteServerAutoStarted::port), field("pin", &RemoteServerAutoStarted::pin)};
  }
};

} // namespace morvane::commands::remote_server
