#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace morvane::test_support {
namespace {

// Opens a TCP socket, gives it `port` of `host` and `use`s it (bind or connect); whether that succeeded.
template <typename Use> bool with_socket(std::uint32_t host, std::uint16_t port, Use use) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  bool ok = use(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether a listener could bind `port` on every address now.
bool bindable(std::uint16_t port) {
  return with_socket(INADDR_ANY, port, ::bind);
}

// The first port of the kernel's range for outgoing connections (32768 unless configured otherwise).
int first_outgoing_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

} // namespace

std::uint16_t listening_port() {
  // Below the outgoing range, above the well-known and most registered services' ports. Random, so that tests
  // started at the same moment rarely try the same one.
  const int high = first_outgoing_port() - 1;
  const int low = high > 20000 ? 15000 : 1024;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> candidates(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(candidates(pick));
    if (bindable(port))
      return port;
  }
  throw std::runtime_error("no free port below the outgoing range");
}

bool port_answers(std::uint16_t port) {
  return with_socket(INADDR_LOOPBACK, port, ::connect);
}

} // namespace morvane::test_support
