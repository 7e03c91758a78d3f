/*
 * Starts the remote server at launch when the preferences ask for it. launch_port turns the stored
 * settings into a port or nothing, and auto_start does nothing without a port; otherwise it draws
 * a fresh PIN, starts the server and announces both in an event.
 */
#include "remote/auto_start.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "remote/pin.hpp"
#include "remote/server.hpp"
#include "settings/preferences.hpp"
#include "shell/event_text.hpp"
#include "json/write.hpp"

namespace morvane::commands::remote_server {

namespace {
constexpr const char* kAutoStartTarget = "app_lib::commands::remote_server";
}

std::optional<std::uint16_t> port_from_preference(const nlohmann::json& value) {
  std::uint64_t port = 0;
  // Tested before the signed case, because the library's integer test is true for unsigned numbers
  // as well.
  if (value.is_number_unsigned()) {
    port = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0)
      return std::nullopt;
    port = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_string()) {
    auto parsed = parse_decimal_allowing_plus<std::uint64_t>(value.get_ref<const std::string&>());
    if (!parsed)
      return std::nullopt;
    port = *parsed;
  } else {
    return std::nullopt;
  }
  // Checked before narrowing: 70000 cast to 16 bits would become port 4464.
  if (port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> launch_port(const shell::AppHandle& app) {
  // Read once for both keys: set-up runs this on the start's way to its first answer.
  const auto preferences = user_settings::preferences::load_all(user_settings::AppData{app.data_folder()});
  auto enabled = preferences.find("remote_server_auto_start");
  // Only the JSON boolean counts; a stored 1 or "true" leaves the server off.
  if (enabled == preferences.end() || enabled->second != nlohmann::json(true))
    return std::nullopt;
  // An unusable stored port does not cancel the start; the default port is taken instead.
  if (auto stored = preferences.find("remote_server_port"); stored != preferences.end()) {
    if (auto configured = port_from_preference(stored->second))
      return *configured;
  }
  return kDefaultPort;
}

void auto_start(shell::AppHandle app, std::optional<std::uint16_t> port) {
  if (!port)
    return;
  std::string pin = generate_pin();
  if (auto started = start_server(app, pin, *port); !started) {
    logger::error(kAutoStartTarget, "[RemoteServer] Auto-start failed: {}", started.error().message);
    return;
  }
  logger::info(kAutoStartTarget, "[RemoteServer] Auto-started on port {}", *port);
  // Sent only after a successful start; the log line above names the port but not the PIN.
  app.emit(RemoteServerAutoStarted{*port, pin});
}

} // namespace morvane::commands::remote_server
