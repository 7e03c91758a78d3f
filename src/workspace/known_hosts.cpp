/*
 * Decides whether an SSH server's key may be used by looking its host up in the user's known_hosts
 * file, and records keys of hosts not listed there. The file's text is parsed into entries, each
 * entry's host patterns are tested against one canonical name, and the entries that name the host
 * are reduced to a verdict. Parsing, matching and judging work on text passed in, so only the
 * lookup, the check and their helpers touch the disk. No parsed state is kept between calls: each
 * lookup or check reads the file again, so a key appended by one check is seen by the next.
 */
#include "workspace/known_hosts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace morvane::workspace_executor::remote {

namespace {

constexpr std::string_view kTarget = "app_lib::workspace_executor::remote";
constexpr std::string_view kHashPrefix = "|1|";

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t'))
      ++position;
    std::size_t end = position;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t')
      ++end;
    if (end > position)
      fields.push_back(line.substr(position, end - position));
    position = end;
  }
  return fields;
}

// OpenSSH's wildcards: "*" any run of characters, "?" any one.
bool glob_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so only stars, which can match nothing, may remain in the pattern.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// "|1|<base64 salt>|<base64 HMAC-SHA1 of the name keyed by the salt>".
bool hashed_match(std::string_view pattern, std::string_view name) {
  // The caller must have checked the prefix; substr relies on it.
  std::string_view rest = pattern.substr(kHashPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos)
    return false;
  auto salt = morvane::base64_decode(rest.substr(0, bar), LeftoverBits::ignored);
  auto expected = morvane::base64_decode(rest.substr(bar + 1), LeftoverBits::ignored);
  // An HMAC-SHA1 is 20 bytes long, so any other length cannot be a match.
  if (!salt || !expected || expected->size() != 20)
    return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length))
    return false;
  return length == expected->size() && std::memcmp(digest, expected->data(), length) == 0;
}

// A file that cannot be opened gives empty text, which parses to no entries.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

} // namespace

// The form in which a host is looked up and written: "Example.org" on port 22 becomes
// "example.org", on port 2222 "[example.org]:2222". Lookup and writing must both use it, or an
// added key would not be found again.
std::string known_host_name(std::string_view host, std::uint16_t port) {
  std::string name = ascii_lowercase(host);
  return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

std::vector<KnownHostEntry> parse_known_hosts(std::string_view text) {
  std::vector<KnownHostEntry> entries;
  std::size_t position = 0;
  while (position < text.size()) {
    // A last line without a newline ends at the text's size; position then passes the size and the
    // loop stops.
    std::size_t end = std::min(text.find('\n', position), text.size());
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    auto fields = split_fields(line);
    if (fields.empty() || fields.front().starts_with('#'))
      continue;
    bool revoked = false;
    if (fields.front().starts_with('@')) {
      // Certificate authorities vouch for certificates, which these connections do not use.
      if (fields.front() != "@revoked")
        continue;
      revoked = true;
      // With the marker gone, hosts, key type and key sit at indexes 0, 1 and 2 for both kinds of
      // line.
      fields.erase(fields.begin());
    }
    if (fields.size() < 3)
      continue;
    std::string type(fields[1]);
    enum ssh_keytypes_e key_type = ssh_key_type_from_name(type.c_str());
    if (key_type == SSH_KEYTYPE_UNKNOWN)
      continue;
    auto blob = morvane::base64_decode(fields[2], LeftoverBits::ignored);
    if (!blob)
      continue;
    ssh_key key = nullptr;
    std::string encoded(fields[2]);
    // The import only tests that the key parses as the stated type; the handle is freed at once
    // and the decoded bytes are what the entry keeps.
    if (ssh_pki_import_pubkey_base64(encoded.c_str(), key_type, &key) != SSH_OK)
      continue;
    ssh_key_free(key);
    KnownHostEntry entry;
    entry.key_type = std::move(type);
    entry.key_blob = std::move(*blob);
    entry.revoked = revoked;
    std::string_view hosts = fields[0];
    if (hosts.starts_with(kHashPrefix)) {
      // A hashed name is kept whole, prefix included, because entry_names recognises it by that
      // prefix.
      entry.hosts.emplace_back(hosts);
    } else {
      std::size_t from = 0;
      // "a,b" gives starts 0 and 2, then 4, which ends the loop. The "<=" lets a trailing comma
      // yield an empty pattern, which matches no non-empty name.
      while (from <= hosts.size()) {
        std::size_t comma = std::min(hosts.find(',', from), hosts.size());
        entry.hosts.emplace_back(hosts.substr(from, comma - from));
        from = comma + 1;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The name must come from known_host_name, since only the patterns are lowercased here. A matching
// negated pattern rejects the entry whatever its position: "*.example.org,!db.example.org" does
// not name "db.example.org".
bool entry_names(const KnownHostEntry& entry, std::string_view name) {
  bool named = false;
  for (const auto& pattern : entry.hosts) {
    if (pattern.starts_with(kHashPrefix)) {
      named = named || hashed_match(pattern, name);
      continue;
    }
    bool negated = pattern.starts_with('!');
    std::string lowered = ascii_lowercase(negated ? std::string_view(pattern).substr(1) : std::string_view(pattern));
    if (!glob_match(name, lowered))
      continue;
    if (negated)
      return false;
    named = true;
  }
  return named;
}

// A match is only noted, not returned, because a later line may revoke the same key. Revocation of
// a different key does not count as listing the host, so a host with only such lines is unknown,
// not a mismatch.
HostKeyVerdict judge_host_key(std::string_view known_hosts_text, std::string_view host, std::uint16_t port,
                              std::string_view key_blob) {
  const std::string name = known_host_name(host, port);
  bool listed = false;
  bool matched = false;
  for (const auto& entry : parse_known_hosts(known_hosts_text)) {
    if (!entry_names(entry, name))
      continue;
    bool same = entry.key_blob == key_blob;
    if (entry.revoked) {
      if (same)
        return HostKeyVerdict::revoked;
      continue;
    }
    listed = true;
    matched = matched || same;
  }
  if (matched)
    return HostKeyVerdict::known;
  return listed ? HostKeyVerdict::mismatch : HostKeyVerdict::unknown;
}

std::optional<std::filesystem::path> known_hosts_path() {
  auto home = paths::home_folder();
  if (!home)
    return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

// Gives the first entry in file order that names the host and is not revoked, even if further
// entries hold other keys for it.
std::optional<KnownHostEntry> lookup_known_host(std::string_view host, std::uint16_t port) {
  auto path = known_hosts_path();
  if (!path)
    return std::nullopt;
  const std::string name = known_host_name(host, port);
  for (auto& entry : parse_known_hosts(read_whole(*path))) {
    if (!entry.revoked && entry_names(entry, name))
      return std::move(entry);
  }
  return std::nullopt;
}

namespace {

// Appends one line, first ending an unterminated last line. The error text on failure.
std::optional<std::string> append_known_host(const std::filesystem::path& path, const std::string& line) {
  std::error_code ignored;
  // create_directory returns true only when it made the folder, so an existing folder keeps its
  // permissions. An error here is left to surface when the file is opened.
  if (std::filesystem::create_directory(path.parent_path(), ignored))
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ignored);
  // Reading is needed to inspect the last byte; the mode applies only to a newly created file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::string(std::strerror(errno));
  std::string text = line;
  off_t size = ::lseek(fd, 0, SEEK_END);
  // The preset newline means an empty file, or a failed read, gets no extra line break.
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n')
    text.insert(text.begin(), '\n');
  std::optional<std::string> failure;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    failure = std::string(std::strerror(errno));
  ::close(fd);
  return failure;
}

} // namespace

// Returns whether the connection may go on. An unknown host is accepted and its key appended; if
// that fails, or there is no home folder, the connection still goes on with a warning, and the
// host stays unknown next time.
bool check_server_key(std::string_view host, std::uint16_t port, std::string_view key_type, std::string_view key_blob,
                      std::string_view tag) {
  auto path = known_hosts_path();
  switch (judge_host_key(path ? read_whole(*path) : std::string(), host, port, key_blob)) {
  case HostKeyVerdict::known:
    return true;
  case HostKeyVerdict::mismatch:
    logger::error(kTarget, "{} HOST KEY MISMATCH for {}:{}! Possible MITM attack. Refusing connection.", tag, host,
                  port);
    return false;
  case HostKeyVerdict::revoked:
    logger::error(kTarget, "{} REVOKED HOST KEY for {}:{}! Refusing connection.", tag, host, port);
    return false;
  case HostKeyVerdict::unknown:
    break;
  }
  std::string line =
      known_host_name(host, port) + " " + std::string(key_type) + " " + morvane::base64_encode(key_blob) + "\n";
  auto failure = path ? append_known_host(*path, line) : std::optional<std::string>("no home folder");
  if (failure)
    logger::warn(kTarget, "{} Host {}:{} was not in known_hosts and its key could not be added: {}", tag, host, port,
                 *failure);
  else
    logger::warn(kTarget, "{} Host {}:{} was not in known_hosts; its key has now been added", tag, host, port);
  return true;
}

} // namespace morvane::workspace_executor::remote
