/*
 * Finds out whether the network is reachable by opening TCP connections to a list of targets, and
 * announces changes. `run_monitor` reads the targets once, then repeats a pass over them, a store
 * into the shared `ConnectivityState`, an event if the flag flipped, and a wait that depends on
 * the outcome. A mutex guards the flag, so other threads can read it while the monitor writes. The
 * loop has no exit of its own and ends only through the cancellation token.
 */
#include "system/connectivity.hpp"
#include "core/text.hpp"
#include "shell/event_text.hpp"
#include "json/write.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace morvane::commands::connectivity {

namespace {

constexpr auto kFirstDelay = std::chrono::seconds(1);
constexpr auto kOnlineInterval = std::chrono::seconds(30);
constexpr auto kOfflineInterval = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// How often a waiting connect looks at its cancellation token.
constexpr int kPollSliceMs = 100;

std::optional<ProbeTarget> parse_target(std::string_view entry) {
  entry = trim_spaces_and_tabs(entry);
  std::string_view host;
  std::string_view port;
  // In "[::1]:53" the bracket closes at index 4, so the host is the 3 characters from index 1,
  // "::1", and the port starts at index 6.
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
      return std::nullopt;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    auto colon = entry.rfind(':');
    // Without brackets exactly one colon is allowed: in "::1:53" nothing tells where the host ends
    // and the port begins.
    if (colon == std::string_view::npos || entry.find(':') != colon)
      return std::nullopt;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  const auto value = parse_decimal<std::uint16_t>(port);
  if (host.empty() || !value || *value == 0)
    return std::nullopt;
  return ProbeTarget{std::string(host), *value};
}

// Connects without blocking past the deadline; the socket is closed on every path.
bool connect_one(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
                 const CancellationToken& token) {
  // A non-blocking socket makes `connect` return at once, which leaves the waiting to the loop
  // below, where the deadline and the token are watched. Close-on-exec keeps the descriptor out of
  // programs started meanwhile.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0)
    return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
    return true;
  if (errno != EINPROGRESS)
    return false;
  while (true) {
    token.check();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd waiting{fd, POLLOUT, 0};
    // With 40 ms left it waits 40, with 2000 left only 100, so a cancellation is noticed within
    // one slice.
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), kPollSliceMs)));
    if (ready < 0 && errno != EINTR)
      return false;
    if (ready > 0) {
      // A refused connection also ends the wait, so readiness alone proves nothing. The socket's
      // pending error tells the outcome, and 0 means connected.
      int failure = 0;
      socklen_t size = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
        return false;
      return failure == 0;
    }
  }
}

bool connect_target(const ProbeTarget& target, std::chrono::milliseconds timeout, const CancellationToken& token) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  auto port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // One deadline covers all addresses of the target: if the first uses up 2 of 3 seconds, the next
  // has 1 left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const addrinfo* address = found; address; address = address->ai_next) {
    if (connect_one(*address, deadline, token))
      return true;
  }
  return false;
}

} // namespace

bool ConnectivityState::is_online() const {
  std::lock_guard lock(mutex_);
  return online_;
}

// Comparing and storing happen under one lock, so two callers cannot both report the same change.
bool ConnectivityState::set_online(bool online) {
  std::lock_guard lock(mutex_);
  bool changed = online_ != online;
  online_ = online;
  return changed;
}

// "a:1,,b:2" gives two targets, as the empty middle entry is dropped. An empty text gives none.
std::vector<ProbeTarget> parse_targets(std::string_view text) {
  std::vector<ProbeTarget> targets;
  while (true) {
    auto comma = text.find(',');
    if (auto target = parse_target(text.substr(0, comma)))
      targets.push_back(std::move(*target));
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return targets;
}

std::vector<ProbeTarget> probe_targets() {
  if (const char* configured = std::getenv(kTargetsVariable))
    return parse_targets(configured);
  return {{"8.8.8.8", 53}, {"1.1.1.1", 53}, {"8.8.4.4", 53}};
}

bool probe_once(const std::vector<ProbeTarget>& targets, std::chrono::milliseconds timeout,
                const CancellationToken& token) {
  // Targets are tried one after another, so with three of them at 3 seconds each, a pass that
  // finds nothing takes up to about 9 seconds.
  for (const auto& target : targets) {
    if (connect_target(target, timeout, token))
      return true;
  }
  return false;
}

void run_monitor(shell::AppHandle app, const CancellationToken& token) {
  const auto targets = probe_targets();
  token.sleep_for(kFirstDelay);
  while (true) {
    bool online = probe_once(targets, kConnectTimeout, token);
    // The flag starts as online, so a first pass that succeeds sends no event and one that fails
    // does. Without a registered state the outcome is neither stored nor sent.
    if (auto state = app.try_state<ConnectivityState>(); state && state->set_online(online))
      app.emit(ConnectivityChanged{online});
    token.sleep_for(online ? kOnlineInterval : kOfflineInterval);
  }
}

} // namespace morvane::commands::connectivity
