#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morvane::commands::remote_server {

// The machine's address on the local network as text, or "localhost" when it has none; never fails.
std::string get_lan_ip();

// Every IPv4 address of the machine's interfaces, loopback included, as text.
std::vector<std::string> own_addresses();

// A standalone SVG document of the QR code (error correction M) of `url`; fails with
// "Failed to generate QR code: {}" when the text does not fit.
Result<std::string> generate_qr_code(std::string_view url);

} // namespace morvane::commands::remote_server
