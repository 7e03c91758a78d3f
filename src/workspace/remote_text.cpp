#include "workspace/remote_text.hpp"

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

CommandFrame::CommandFrame()
    : CommandFrame(
          fmt::format("{:016x}", std::uniform_int_distribution<std::uint64_t>{}(thread_engine<std::mt19937_64>()))) {}

CommandFrame::CommandFrame(std::string marker) : marker_(std::string(kMarkerHead) + marker) {}

std::string CommandFrame::wrap(std::string_view command) const {
  const std::string pieces =
      fmt::format("'%s%s' {} {}", shell_quote(kMarkerHead), shell_quote(marker_.substr(kMarkerHead.size())));
  return fmt::format("printf {0}; printf {0} >&2\n{1}", pieces, command);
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
