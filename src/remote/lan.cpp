#include "remote/lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

namespace morvane::commands::remote_server {

namespace {

// Connecting a UDP socket sends nothing: the kernel only picks the local address of the route toward the
// destination. The destination is a documentation address (192.0.2.1); any address reached by the default route
// serves.
std::optional<std::string> route_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> answer;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    std::uint32_t address = ntohl(local.sin_addr.s_addr);
    if (address != 0 && (address >> 24) != 127) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        answer = text;
    }
  }
  ::close(fd);
  return answer;
}

// The first IPv4 address of an interface that is neither loopback nor a container bridge.
std::optional<std::string> interface_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::nullopt;
  std::optional<std::string> answer;
  for (ifaddrs* entry = list; entry && !answer; entry = entry->ifa_next) {
    std::string_view name = entry->ifa_name ? entry->ifa_name : "";
    if (name.starts_with("lo") || name.starts_with("docker") || !entry->ifa_addr ||
        entry->ifa_addr->sa_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) && !std::string_view(text).starts_with("127."))
      answer = text;
  }
  ::freeifaddrs(list);
  return answer;
}

} // namespace

std::vector<std::string> own_addresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
      found.emplace_back(text);
  }
  ::freeifaddrs(list);
  return found;
}

std::string get_lan_ip() {
  if (auto address = route_address())
    return *address;
  if (auto address = interface_address())
    return *address;
  return "localhost";
}

Result<std::string> generate_qr_code(std::string_view url) {
  std::optional<qrcodegen::QrCode> code;
  try {
    std::vector<std::uint8_t> bytes(url.begin(), url.end());
    // Level M exactly: the encoder would otherwise raise the level when the version has room for it.
    code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM,
                                             qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
  } catch (const std::exception& failure) {
    return fail("Failed to generate QR code: {}", failure.what());
  }
  constexpr int kQuiet = 4;
  const int side = code->getSize() + 2 * kQuiet;
  // One path of unit squares in module coordinates, scaled by the viewBox to at least 200 pixels.
  std::string path;
  for (int y = 0; y < code->getSize(); ++y)
    for (int x = 0; x < code->getSize(); ++x)
      if (code->getModule(x, y))
        path += fmt::format("M{},{}h1v1h-1z", x + kQuiet, y + kQuiet);
  const int pixels = std::max(200, side * 4);
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
                     "viewBox=\"0 0 {1} {1}\" shape-rendering=\"crispEdges\">"
                     "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path d=\"{2}\" fill=\"#000\"/></svg>\n",
                     pixels, side, path);
}

} // namespace morvane::commands::remote_server
