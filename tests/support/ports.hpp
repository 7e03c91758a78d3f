#pragma once

#include <cstdint>

namespace morvane::test_support {

// A TCP port for a server a test starts, stops and starts again: free on every address right now, and below the
// kernel's range for outgoing connections, so no client socket of a test running beside this one can take it
// between a stop and the next bind (a port the kernel hands out for port 0 can be taken that way).
std::uint16_t listening_port();

// Whether a server listens on `port` of 127.0.0.1 (a connection to it is accepted).
bool port_answers(std::uint16_t port);

} // namespace morvane::test_support
