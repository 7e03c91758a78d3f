#include "workspace/remote_text.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/random_id.hpp"

namespace morvane::workspace_executor::remote {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0')
      continue;
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

const RE2& sudo_pattern() {
  // Built once, on first use, for the whole process.
  static const RE2 pattern(R"((^|(?:\|\||&&|;|\||\$\()\s*)sudo([ \t]+))");
  return pattern;
}

bool starts_non_interactive(std::string_view rest) {
  std::size_t end = 0;
  while (end < rest.size() && !(rest[end] == ' ' || (rest[end] >= '\t' && rest[end] <= '\r')))
    ++end;
  std::string_view word = rest.substr(0, end);
  return word.starts_with("-n") || word.starts_with("--non-interactive");
}

} // namespace

std::string inject_sudo_noninteractive(std::string_view command) {
  const RE2& pattern = sudo_pattern();
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  re2::StringPiece groups[3];
  const re2::StringPiece text(command.data(), command.size());
  while (search <= command.size() && pattern.Match(text, search, command.size(), RE2::UNANCHORED, groups, 3)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - command.data());
    std::size_t end = start + groups[0].size();
    out.append(command.substr(copied, start - copied));
    if (starts_non_interactive(command.substr(end)))
      out.append(groups[0].data(), groups[0].size());
    else
      out.append(groups[1].data(), groups[1].size()).append("sudo -n").append(groups[2].data(), groups[2].size());
    copied = end;
    search = end;
  }
  out.append(command.substr(copied));
  return out;
}

std::string from_od_hex(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 3);
  int high = -1;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0)
      continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  return bytes;
}

std::optional<std::string_view> take_nul_record(std::string_view& output) {
  const std::size_t end = output.find('\0');
  if (end == std::string_view::npos)
    return std::nullopt;
  const std::string_view record = output.substr(0, end);
  output.remove_prefix(end + 1);
  return record;
}

namespace {

// The two pieces of every marker: the fixed one ends with a character no greeting is likely to print.
constexpr std::string_view kMarkerHead = "morvane-frame\x1f";

} // namespace

std::string random_tag() {
  return fmt::format("{:016x}", std::uniform_int_distribution<std::uint64_t>{}(thread_engine<std::mt19937_64>()));
}

CommandFrame::CommandFrame() : CommandFrame(random_tag()) {}

CommandFrame::CommandFrame(std::string marker) : marker_(std::string(kMarkerHead) + marker) {}

namespace {

// -e would end a command at its first failing step (a listing then looks finished), -u at an unset variable,
// noclobber refuses `>` over a file, noglob leaves patterns as they are; pipefail exists in some shells only (a
// shell without it would exit at the unknown option, hence the trial in a subshell).
constexpr std::string_view kOptionsReset = "set +e +u +C +f; (set +o pipefail) 2>/dev/null && set +o pipefail; ";

// Aliases and functions of the account, dropped one by one (bash lists its functions; a POSIX shell started for a
// command has none from start-up files, and the listing fails there silently).
constexpr std::string_view kDefinitionsDropped =
    "unalias -a 2>/dev/null; for f in $(compgen -A function 2>/dev/null); do unset -f \"$f\"; done; ";

} // namespace

std::string CommandFrame::wrap(std::string_view command, Definitions definitions) const {
  const std::string pieces =
      fmt::format("'%s%s' {} {}", shell_quote(kMarkerHead), shell_quote(marker_.substr(kMarkerHead.size())));
  return fmt::format("{0}{1}printf {2}; printf {2} >&2\n{3}", kOptionsReset,
                     definitions == Definitions::dropped ? kDefinitionsDropped : std::string_view(), pieces, command);
}

std::string posix_cksum(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
      made[i] = crc;
    }
    return made;
  }();
  std::uint32_t crc = 0;
  const auto add = [&](unsigned char byte) { crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF]; };
  for (const char byte : bytes)
    add(static_cast<unsigned char>(byte));
  // The length follows the bytes, least significant byte first, as many bytes as it needs.
  for (std::uint64_t length = bytes.size(); length != 0; length >>= 8)
    add(static_cast<unsigned char>(length & 0xFF));
  return fmt::format("{} {}", ~crc, bytes.size());
}

std::string CommandFrame::take(Stream stream, std::string_view chunk) {
  State& s = state(stream);
  if (s.passing)
    return std::string(chunk);
  s.held += chunk;
  if (const auto at = s.held.find(marker_); at != std::string::npos) {
    s.host = s.held.substr(0, at);
    std::string rest = s.held.substr(at + marker_.size());
    s.held.clear();
    s.passing = true;
    return rest;
  }
  if (s.held.size() <= kHeldLimit)
    return {};
  s.passing = true;
  return std::exchange(s.held, {});
}

std::string CommandFrame::finish(Stream stream) {
  State& s = state(stream);
  s.passing = true;
  return std::exchange(s.held, {});
}

std::string CommandFrame::host_text() const {
  std::string text = streams_[0].host;
  if (!text.empty() && !text.ends_with('\n') && !streams_[1].host.empty())
    text += '\n';
  return text + streams_[1].host;
}

} // namespace morvane::workspace_executor::remote
