#pragma once

// The remote-access server: an HTTP and WebSocket server on a port of every IPv4 interface, serving the login page
// and the embedded interface, and relaying the calls of browsers that know the PIN to the main window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::commands::remote_server {

// The limits that keep one browser (or a guesser) from hurting the others. Tests shorten them.
struct ServerLimits {
  // Before the PIN is accepted a message holds only an "Auth" or a stray call; after it, up to 64 MiB.
  std::size_t pre_auth_message_bytes = 16 * 1024;
  std::size_t message_bytes = 64u << 20;
  // Texts waiting for one browser; past this, a browser that has taken nothing to send for `stall` is taken for
  // stalled and its connection dropped.
  std::size_t queue_bytes = 32u << 20;
  std::chrono::milliseconds stall{2000};
  // Wrong PINs (or tokens) on one connection before it is closed.
  int wrong_pins_per_connection = 5;
  // After the n-th wrong PIN from an address, a try from it within first_delay * 2^(n-1), at most max_delay, is
  // answered at once with how long to wait.
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{30'000};
  // Wrong PINs from all addresses together before a PIN alone no longer signs in, until the user resumes on the
  // desktop with a new PIN: the chance that a guesser gets in by the PIN is 10 in a million. Meanwhile a browser
  // with the right PIN waits for the user's Allow on the desktop.
  int wrong_pins_before_pause = 10;
  // Browsers that entered the right PIN and keep a token to sign in with; the oldest is forgotten past this.
  std::size_t paired_browsers = 32;
  // Browsers that entered the right PIN during a pause and wait for the desktop; the oldest is forgotten past this.
  // A browser on the list keeps its connection's place: no newcomer takes it.
  std::size_t waiting_browsers = 16;
  // Open connections (HTTP or WebSocket) from one address and in all; past them the oldest connection that has not
  // signed in is closed to make room.
  std::size_t connections_per_address = 20;
  std::size_t total_connections = 128;
  // An HTTP request (the WebSocket upgrade among them) must arrive whole within this, and an idle connection
  // between requests is closed after it.
  std::chrono::milliseconds handshake_time{5'000};
  // A WebSocket that has not signed in by then is closed; the time a browser is told to wait is not counted, and a
  // browser shown a code to allow on the desktop has the whole time again from the code.
  std::chrono::milliseconds login_time{60'000};
  // Relayed calls of one browser waiting for the main window at once; further messages wait unread.
  std::size_t relays_per_connection = 64;
  // How long a relayed call waits for the main window's answer.
  std::chrono::milliseconds relay_wait{30'000};
};

struct StartServerResponse {
  std::uint16_t port = 0;
  std::string pin;
  std::string url;

  static constexpr std::string_view json_name = "StartServerResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("port", &StartServerResponse::port), field("pin", &StartServerResponse::pin),
                      field("url", &StartServerResponse::url)};
  }
};

// PIN logins paused after too many wrong PINs: who guessed, and the sentence the desktop shows. The payload of
// "remote-access-paused", and what the status says until the pause ends.
struct RemoteAccessPause {
  static constexpr std::string_view event_name = "remote-access-paused";
  std::vector<std::string> addresses;
  std::string message;
  std::uint32_t wrong_pins = 0;

  static constexpr std::string_view json_name = "RemoteAccessPause";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("addresses", &RemoteAccessPause::addresses), field("message", &RemoteAccessPause::message),
                      field("wrong_pins", &RemoteAccessPause::wrong_pins)};
  }
};

// "remote-access-pause-ended": PIN logins are judged again (Resume, or the server stopped), the bar with Resume goes.
struct RemoteAccessPauseEnded {
  static constexpr std::string_view event_name = "remote-access-pause-ended";

  static constexpr std::string_view json_name = "RemoteAccessPauseEnded";
  static auto json_fields() { return std::tuple{}; }
};

// A browser that entered the right PIN while PIN logins are paused: it waits for the user's Allow on the desktop,
// under the code its page shows. The payload of "remote-access-browser-waiting", and a row of the status.
struct RemoteWaitingBrowser {
  static constexpr std::string_view event_name = "remote-access-browser-waiting";
  std::string code;
  std::string address;

  static constexpr std::string_view json_name = "RemoteWaitingBrowser";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("code", &RemoteWaitingBrowser::code), field("address", &RemoteWaitingBrowser::address)};
  }
};

struct RemoteServerStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::string pin;
  std::uint64_t connected_clients = 0;
  // Null unless PIN logins are paused: a window loaded during a pause learns of it here, not only from the event.
  std::optional<RemoteAccessPause> paused;
  // During a pause: the browsers that entered the right PIN and wait for the user's Allow, oldest first.
  std::vector<RemoteWaitingBrowser> waiting;

  static constexpr std::string_view json_name = "RemoteServerStatus";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("running", &RemoteServerStatus::running),
                      field("port", &RemoteServerStatus::port),
                      field("pin", &RemoteServerStatus::pin),
                      field("connected_clients", &RemoteServerStatus::connected_clients),
                      field("paused", &RemoteServerStatus::paused),
                      field("waiting", &RemoteServerStatus::waiting)};
  }
};

// Starts the server on `port` with `pin`, stopping a running one first. Fails with the bind failure's text.
Result<void> start_server(const shell::AppHandle& app, std::string pin, std::uint16_t port, ServerLimits limits = {});
// Stops the running server, closing every connection; nothing when none runs.
void stop_server();

// The commands.
Result<StartServerResponse> start_remote_server(const shell::AppHandle& app, std::optional<std::uint16_t> port);
Result<void> stop_remote_server(const shell::AppHandle& app);
// After PIN logins were paused (the event "remote-access-paused"): a new PIN, judged from a fresh count. Fails
// when no server runs. A pause ends with it, or with the server's stop (Regenerate PIN is a stop and a start):
// either way the windows hear "remote-access-pause-ended".
Result<StartServerResponse> resume_remote_server(const shell::AppHandle& app);
// During a pause, signs in the browser that entered the right PIN and shows `code` (it is paired as with the PIN).
// Fails with "No browser waits under {code}", or "The browser under {code} has gone" when its connection is no
// longer open.
Result<void> allow_remote_browser(const shell::AppHandle& app, const std::string& code);
RemoteServerStatus get_remote_server_status();

// Sent with null when a browser signs in, and when a signed-in browser's connection ends.
inline constexpr std::string_view kClientConnected = "ws-client-connected";
inline constexpr std::string_view kClientDisconnected = "ws-client-disconnected";

// Queues {"type": "Event", "event", "data"} for every authenticated browser; what the forwarders call.
void forward_event(std::string_view event, const nlohmann::json& payload);

} // namespace morvane::commands::remote_server
