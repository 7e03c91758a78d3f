// Host and key discovery: ~/.ssh/config read by a reader of our own, ~/.ssh listed for key files.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fnmatch.h>

#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/remote_text.hpp"
#include "workspace/ssh_discovery.hpp"

namespace morvane::commands::ssh_discovery {

namespace fs = std::filesystem;

namespace {

// The lines of a text: a line feed ends one, a carriage return before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed adds no
  // empty line: "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The length of the Unicode white-space character at the start of `text`, 0 when there is none.
std::size_t unicode_space_at(std::string_view text) {
  if (text.empty())
    return 0;
  if (is_ascii_space(text[0]) || text[0] == '\x1c' || text[0] == '\x1d' || text[0] == '\x1e' || text[0] == '\x1f')
    return 1;
  // Compared as UTF-8 bytes, so the width returned counts bytes, not characters: 2 for U+00A0, 3
  // for U+2003.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto space : kWide)
    if (text.starts_with(space))
      return space.size();
  return 0;
}

// Runs of white space, and space at either end, give no empty tokens.
std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  while (!text.empty()) {
    if (auto width = unicode_space_at(text)) {
      if (!current.empty())
        tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next token is
      // gathered.
      current.clear();
      text.remove_prefix(width);
      continue;
    }
    // Going on byte by byte cannot cut a character wrongly: the wide spaces all begin with a UTF-8
    // lead byte, which never occurs inside another character.
    current += text.front();
    text.remove_prefix(1);
  }
  if (!current.empty())
    tokens.push_back(std::move(current));
  return tokens;
}

// One configuration line taken apart: its keyword (lower case) and its value, or nothing for a blank line.
struct ConfigLine {
  std::string keyword;
  std::string value;
};

// Three outcomes: an error for a keyword without a value, an empty optional for a blank or comment
// line, else the pair. "Port 22", "Port=22" and "Port = 22" all give "port" and "22".
Result<std::optional<ConfigLine>> parse_line(std::string_view raw) {
  std::string_view line = trim_ascii_space(raw);
  if (line.empty() || line.front() == '#')
    return std::optional<ConfigLine>();
  std::size_t end = 0;
  while (end < line.size() && !is_ascii_space(line[end]) && line[end] != '=')
    ++end;
  ConfigLine parsed{ascii_lowercase(line.substr(0, end)), {}};
  std::string_view rest = line.substr(end);
  while (!rest.empty() && is_ascii_space(rest.front()))
    rest.remove_prefix(1);
  // One equals sign at most is the separator; a second one belongs to the value.
  if (!rest.empty() && rest.front() == '=')
    rest.remove_prefix(1);
  rest = trim_ascii_space(rest);
  if (rest.empty())
    return fail("Missing argument for {}", parsed.keyword);
  parsed.value = std::string(rest);
  return std::optional<ConfigLine>(std::move(parsed));
}

// The first word of a value, without the double quotes around it.
std::string first_word(std::string_view value) {
  // For `"ab" c` the closing quote is at 3, so two characters from position 1 give `ab`. Without a
  // closing quote the rest of the value is taken, spaces included.
  if (!value.empty() && value.front() == '"') {
    auto close = value.find('"', 1);
    return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto end = std::find_if(value.begin(), value.end(), is_ascii_space);
  return std::string(value.begin(), end);
}

// A Host line's patterns apply when one of them names the alias and no negated one does.
bool block_applies(const std::vector<std::string>& patterns, const std::string& alias) {
  // With "* !db" the alias "web" applies and "db" does not, in whichever order the two patterns
  // stand. A line of negated patterns alone applies to no alias.
  bool named = false;
  for (const auto& pattern : patterns) {
    bool negated = pattern.starts_with('!');
    std::string body = negated ? pattern.substr(1) : pattern;
    // With no flags set, `*` also matches dots and slashes. Any result but 0, an error included,
    // counts as no match.
    if (::fnmatch(body.c_str(), alias.c_str(), 0) != 0)
      continue;
    if (negated)
      return false;
    named = true;
  }
  return named;
}

// The slash is cut off with the tilde, because joining an absolute path would replace the home
// folder instead of extending it. Other forms, such as "~bob/key", stay as written.
std::string expand_home(const std::string& value, const fs::path& home) {
  if (value.starts_with("~/"))
    return (home / value.substr(2)).string();
  return value;
}

// The text given to the reader: comment lines and Include lines left out, every other line as it was.
std::string reader_input(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    std::string_view trimmed = trim_ascii_space(line);
    if (trimmed.starts_with('#') || ascii_lowercase(trimmed).starts_with("include "))
      continue;
    // The line feed goes between kept lines, so a skipped line leaves no blank one behind.
    if (!first)
      out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// `reason` is set only when nothing is returned.
std::optional<std::string> read_utf8_file(const fs::path& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = os_error_text(errno);
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    reason = os_error_text(errno);
    return std::nullopt;
  }
  // The lossy conversion serves as a test here: a text that it would alter is refused, not
  // repaired.
  if (utf8_lossy(text) != text) {
    reason = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// Judged by the file's name alone, case-sensitively; the first match wins.
std::string key_type_of(std::string_view name) {
  if (name.find("ed25519") != std::string_view::npos)
    return "Ed25519";
  if (name.find("rsa") != std::string_view::npos)
    return "RSA";
  // Must come before the "dsa" test, since "ecdsa" contains "dsa" and "id_ecdsa" would otherwise
  // be told as DSA.
  if (name.find("ecdsa") != std::string_view::npos)
    return "ECDSA";
  if (name.find("dsa") != std::string_view::npos)
    return "DSA";
  return "Unknown";
}

// Also a test of the name alone: "id_work" and "work_rsa" pass, "work_rsa.pub" and "known_hosts"
// do not.
bool looks_like_private_key(std::string_view name) {
  if (name.size() >= 4 && name.ends_with(".pub"))
    return false;
  if (name.starts_with("id_"))
    return true;
  return name.find("_rsa") != std::string_view::npos || name.find("_ed25519") != std::string_view::npos ||
         name.find("_ecdsa") != std::string_view::npos;
}

} // namespace

// For single settings the first value that applies wins, so a "Host web" block placed before "Host
// *" keeps its own user. Identity files add up instead, in the order of the text.
Result<SshConfigSettings> resolve_ssh_config(std::string_view text, std::string_view alias_text, const fs::path& home) {
  const std::string alias(alias_text);
  SshConfigSettings settings;
  // Lines before the first Host line apply to every host.
  bool applies = true;
  for (auto raw : split_lines(text)) {
    // Each line is parsed before its block is considered, so a keyword without a value fails the
    // call even in a block for another host.
    auto parsed = MORVANE_TRY(parse_line(raw));
    if (!parsed)
      continue;
    const auto& [keyword, value] = *parsed;
    if (keyword == "host") {
      std::vector<std::string> patterns;
      for (auto& token : split_unicode_space(value))
        patterns.push_back(token.size() >= 2 && token.front() == '"' && token.back() == '"'
                               ? token.substr(1, token.size() - 2)
                               : token);
      // Every Host line decides anew; nothing carries over from the block before it.
      applies = block_applies(patterns, alias);
      continue;
    }
    // Match conditions are not evaluated: the lines below are skipped until the next Host line.
    if (keyword == "match") {
      applies = false;
      continue;
    }
    if (!applies)
      continue;
    std::string word = first_word(value);
    if (keyword == "hostname" && !settings.host_name)
      settings.host_name = word;
    else if (keyword == "user" && !settings.user)
      settings.user = word;
    else if (keyword == "port" && !settings.port)
      settings.port = parse_decimal<std::uint16_t>(word);
    else if (keyword == "proxyjump" && !settings.proxy_jump)
      settings.proxy_jump = word;
    else if (keyword == "identityfile")
      settings.identity_files.push_back(expand_home(word, home));
  }
  return settings;
}

std::optional<fs::path> ssh_dir() {
  auto home = paths::home_folder();
  if (!home)
    return std::nullopt;
  return *home / ".ssh";
}

// The keyword must be followed by a space or a tab: for "Host", the line "HostName x" gives
// nothing. The value is cut from the original line and so keeps its case.
std::optional<std::string> strip_keyword(std::string_view line, std::string_view keyword) {
  std::string lowered = ascii_lowercase(line);
  std::string wanted = ascii_lowercase(keyword);
  // Refusing a bare keyword also keeps the index below within the text.
  if (!lowered.starts_with(wanted) || lowered.size() == wanted.size())
    return std::nullopt;
  char after = lowered[wanted.size()];
  if (after != ' ' && after != '\t')
    return std::nullopt;
  return std::string(trim_ascii_space(line.substr(keyword.size())));
}

std::string shell_quote(std::string_view text) {
  return workspace_executor::remote::shell_quote(text);
}

// Works in two passes: the aliases are gathered from the Host lines, then each is resolved against
// the whole text, since several blocks may apply to one alias. Hosts come in the order of the
// file, and a repeated alias is listed again.
Result<std::vector<SshHost>> discover_ssh_hosts() {
  auto folder = ssh_dir();
  if (!folder)
    return fail_text("Could not find home directory");
  const fs::path config = *folder / "config";
  std::error_code error;
  (void)fs::status(config, error);
  // Having no configuration is an empty answer, not a failure.
  if (error || !fs::exists(config, error))
    return std::vector<SshHost>();
  std::string reason;
  auto text = read_utf8_file(config, reason);
  if (!text)
    return fail("Failed to read SSH config: {}", reason);

  std::string input = reader_input(*text);
  std::vector<std::string> aliases;
  for (auto line : split_lines(*text)) {
    std::string_view trimmed = trim_ascii_space(line);
    if (trimmed.empty() || trimmed.starts_with('#'))
      continue;
    auto value = strip_keyword(trimmed, "Host");
    if (!value)
      continue;
    // Tokens with wildcards match hosts without naming one: "Host web *.lan" lists "web" alone.
    for (auto& token : split_unicode_space(*value))
      if (token.find_first_of("*?[]") == std::string::npos)
        aliases.push_back(std::move(token));
  }

  // `ssh_dir` joins ".ssh" to the home folder, so the parent is that home again.
  const fs::path home = folder->parent_path();
  std::vector<SshHost> hosts;
  for (const auto& alias : aliases) {
    auto settings = resolve_ssh_config(input, alias, home);
    if (!settings)
      continue;
    SshHost host{alias, settings->host_name, settings->port, settings->user, std::nullopt, settings->proxy_jump};
    // SshHost has room for one identity file, so the first in the text is given.
    if (!settings->identity_files.empty())
      host.identity_file = utf8_lossy(settings->identity_files.front());
    hosts.push_back(std::move(host));
  }
  return hosts;
}

Result<std::vector<SshKey>> discover_ssh_keys() {
  auto folder = ssh_dir();
  if (!folder)
    return fail_text("Could not find home directory");
  std::error_code error;
  if (!fs::exists(*folder, error) || error)
    return std::vector<SshKey>();
  fs::directory_iterator entries(*folder, error);
  if (error)
    return fail("Failed to read SSH directory: {}", os_error_text(error.value()));
  std::vector<SshKey> keys;
  // An error while stepping ends the listing, and the keys found until then are still answered.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error)
      break;
    std::string name = it->path().filename().string();
    if (utf8_lossy(name) != name || !looks_like_private_key(name))
      continue;
    keys.push_back(SshKey{utf8_lossy(it->path().string()), name, key_type_of(name), true});
  }
  // A directory is listed in no particular order; sorting by name makes the answer repeatable.
  std::stable_sort(keys.begin(), keys.end(), [](const SshKey& a, const SshKey& b) { return a.filename < b.filename; });
  return keys;
}

} // namespace morvane::commands::ssh_discovery
