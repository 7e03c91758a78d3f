#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's OpenSSH known-hosts file, ~/.ssh/known_hosts, read the way OpenSSH reads it: hashed host names,
// wildcard and negated patterns, "[host]:port" names for ports other than 22, every line that names the host,
// and @revoked keys. Host names are compared without regard to case.

namespace morvane::workspace_executor::remote {

// One usable line: its host patterns (split at ","), its key in SSH wire form, and whether it is marked @revoked.
struct KnownHostEntry {
  std::vector<std::string> hosts;
  std::string key_type;
  std::string key_blob;
  bool revoked = false;
};

// The name under which a host is listed: the host itself on port 22, else "[host]:port"; lower case.
std::string known_host_name(std::string_view host, std::uint16_t port);

// The usable lines of a known-hosts text, in order. Lines with too few fields, an unknown key type, bad Base64,
// a key that does not parse or a @cert-authority marker are skipped.
std::vector<KnownHostEntry> parse_known_hosts(std::string_view text);

// True when the entry's patterns name `name` (a known_host_name): a plain or hashed pattern matches, and no
// negated pattern does.
bool entry_names(const KnownHostEntry& entry, std::string_view name);

enum class HostKeyVerdict {
  known,    // the key equals one listed for the host
  unknown,  // the host is not listed
  mismatch, // the host is listed, with other keys only
  revoked,  // the key is listed as revoked for the host
};

HostKeyVerdict judge_host_key(std::string_view known_hosts_text, std::string_view host, std::uint16_t port,
                              std::string_view key_blob);

// home/.ssh/known_hosts; nullopt without a home folder.
std::optional<std::filesystem::path> known_hosts_path();

// The first line of the user's file that names the host; nothing when none does or the file cannot be read.
std::optional<KnownHostEntry> lookup_known_host(std::string_view host, std::uint16_t port);

// The decision on a server's host key (its type name and SSH wire form) for a new connection: a known key is
// accepted; a listed host with another key, or a revoked key, is refused with an error log line; an unlisted host
// is trusted on first use: its key is appended to the file and a warning logged. `tag` begins the log lines.
bool check_server_key(std::string_view host, std::uint16_t port, std::string_view key_type, std::string_view key_blob,
                      std::string_view tag = "[ssh]");

} // namespace morvane::workspace_executor::remote
