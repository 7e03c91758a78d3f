#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "shell/app_handle.hpp"
#include "json/record.hpp"

namespace morvane::commands::connectivity {

// Whether the machine is online, as the connectivity monitor last found it. Application-wide state object;
// starts online so nothing is held back before the first probe.
class ConnectivityState {
public:
  bool is_online() const;
  // Stores the flag; true when it differs from the stored one.
  bool set_online(bool online);

private:
  mutable std::mutex mutex_;
  bool online_ = true;
};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// The environment variable that names the probe targets: "host:port" entries separated by commas, an IPv6
// host in brackets ("[::1]:53"). Tests, benchmarks and scripts point it at loopback.
inline constexpr const char* kTargetsVariable = "MORVANE_CONNECTIVITY_TARGETS";

// Parses a target list; entries that do not read as host:port with a port of 1 to 65535 are left out.
std::vector<ProbeTarget> parse_targets(std::string_view text);

// The targets of the environment variable when it is set (even to nothing: then there are none, and every
// pass counts as offline), otherwise three public DNS resolvers on port 53.
std::vector<ProbeTarget> probe_targets();

// One pass: a TCP connection to each target in order, each with `timeout`; true at the first that connects.
bool probe_once(const std::vector<ProbeTarget>& targets, std::chrono::milliseconds timeout,
                const CancellationToken& token);

// The connectivity monitor, started once by set-up: waits a second, then probes; stores the outcome in
// ConnectivityState and emits "connectivity-changed" with {"online": flag} when it changed; probes again after 30
// seconds when online, 10 when offline. Runs until `token` is cancelled.
void run_monitor(shell::AppHandle app, const CancellationToken& token);

// "connectivity-changed": the probes found the network reachable again, or no longer.
struct ConnectivityChanged {
  static constexpr std::string_view event_name = "connectivity-changed";
  bool online = false;

  static constexpr std::string_view json_name = "ConnectivityChanged";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("online", &ConnectivityChanged::online)};
  }
};

} // namespace morvane::commands::connectivity
