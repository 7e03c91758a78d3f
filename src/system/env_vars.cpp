/*
 * Reads a workspace's .env file whole, splits it into name and value pairs, and returns either one
 * variable or all of them. Both paths build their output through the same record step, which masks
 * values before they leave, so a new way of returning variables has to go through it too. Nothing
 * is cached: each call reads the file again.
 */
#include "system/env_vars.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "workspace/workspace_files.hpp"

namespace morvane::commands::system {

namespace {

// Entries must be lower case, because the name is lowered before they are searched for. "passwd"
// needs its own entry, as "password" does not contain it.
constexpr std::array<std::string_view, 8> kSecretWords{"key",    "secret", "token", "password",
                                                       "passwd", "pwd",    "auth",  "credential"};

constexpr std::string_view kMask = "****";
// An environment file is small; a larger one is not one.
constexpr std::uint64_t kEnvFileLimit = 10'000'000;

// Removes every leading and trailing `quote`, paired or not: "abc with only an opening quote gives
// abc, and text made of quotes alone becomes empty.
std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote)
    text.remove_prefix(1);
  while (!text.empty() && text.back() == quote)
    text.remove_suffix(1);
  return text;
}

// A name that looks harmless can still carry a password in its value: DATABASE_URL keeps its
// address but loses the password inside it, and is_secret stays false.
EnvVariable record(const std::string& name, const std::string& value) {
  const bool secret = is_secret_key(name);
  std::string shown = secret ? mask_value(value) : mask_url_password(value).value_or(value);
  return EnvVariable{name, std::move(shown), secret};
}

// The first match in file order wins over later duplicates, and the result carries the name as the
// file spells it, not as the caller typed it.
Result<EnvVariable> find_variable(std::string_view text, const std::string& key) {
  for (const auto& [name, value] : parse_env_lines(text))
    if (equals_ignoring_ascii_case(name, key))
      return record(name, value);
  return fail("Environment variable '{}' not found in .env file", key);
}

EnvVariables list_variables(std::string_view text) {
  EnvVariables listed;
  for (const auto& [name, value] : parse_env_lines(text))
    listed.variables.push_back(record(name, value));
  listed.count = listed.variables.size();
  return listed;
}

// The .env file of `cwd` as UTF-8 text. A file that cannot be examined is not found; one that is there but cannot be
// read names the reason; a failure of the executor itself passes through unchanged.
Result<std::string> read_env_file(const std::optional<std::string>& cwd, workspace_executor::WorkspaceFiles& executor,
                                  const CancellationToken& token) {
  const std::string path = in_folder(cwd, ".env");
  if (!MORVANE_TRY(executor.exists(path, token)))
    return fail(".env file not found at: {}", executor.file_identity(path));
  const auto info = MORVANE_TRY(executor.stat(path, token));
  // The size is checked before the read, so an oversized file is refused without loading it.
  if (info.size > kEnvFileLimit)
    return fail("Failed to read .env file: {} is larger than the limit of {}", executor.file_identity(path),
                regular_file::describe_limit(kEnvFileLimit));
  auto read = executor.read_file_checked(path, token);
  if (!read) {
    // A path that can be listed is a folder named .env, which gets the system's "is a directory"
    // text instead of the read error.
    if (executor.list_dir(path, token))
      return fail("Failed to read .env file: {}", os_error_text(EISDIR));
    return fail("Failed to read .env file: {}", read.error().message);
  }
  // Partial text is refused, since a variable beyond the cut would wrongly be reported as not
  // found.
  if (read->cut)
    return fail_text("Failed to read .env file: it could not be read whole");
  if (read->replaced)
    return fail("Failed to read .env file: {}", workspace_executor::kNotUtf8Text);
  return std::move(read->content);
}

} // namespace

bool is_secret_key(std::string_view name) {
  const std::string lowered = lower_unicode(name);
  for (std::string_view word : kSecretWords)
    if (lowered.find(word) != std::string::npos)
      return true;
  return false;
}

std::string mask_value(std::string_view value) {
  // From five bytes on, the two ends cannot overlap, and the subtraction below cannot wrap:
  // "abcde" gives "ab...de".
  if (value.size() <= 4)
    return std::string(kMask);
  const std::size_t head = utf8_floor(value, 2);
  const std::size_t tail = utf8_ceil(value, value.size() - 2);
  return fmt::format("{}...{}", value.substr(0, head), value.substr(tail));
}

std::optional<std::string> mask_url_password(std::string_view value) {
  std::string masked;
  bool changed = false;
  std::size_t done = 0;
  for (std::size_t scheme = value.find("://"); scheme != std::string_view::npos; scheme = value.find("://", done)) {
    const std::size_t authority = scheme + 3;
    // The authority ends at its path, query, fragment or white space, or where a following address begins.
    const std::size_t end =
        std::min({value.find_first_of("/?# \t", authority), value.find("://", authority), value.size()});
    const std::string_view server = value.substr(authority, end - authority);
    // The last '@' ends the user info, so a password that itself contains '@' is masked whole.
    const std::size_t at = server.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : server.substr(0, at).find(':');
    // An empty password, as in "user:@host", leaves nothing to mask.
    if (colon != std::string_view::npos && colon + 1 < at) {
      masked.append(value.substr(done, authority + colon + 1 - done));
      masked.append(kMask);
      done = authority + at;
      changed = true;
    }
    masked.append(value.substr(done, end - done));
    // `end` lies at least three bytes past the found "://", so each round moves forward and a
    // second address in the same value is handled too.
    done = end;
  }
  if (!changed)
    return std::nullopt;
  masked.append(value.substr(done));
  return masked;
}

std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = trim_ascii_space(line);
    if (line.empty() || line.front() == '#')
      continue;
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    // Space is trimmed before the quotes go, so blanks inside quotes survive. Double quotes go
    // first, then single ones: "'x'" becomes x, while '"x"' keeps its inner double quotes.
    std::string_view value = strip_all(strip_all(trim_ascii_space(line.substr(equals + 1)), '"'), '\'');
    variables.emplace_back(std::string(trim_ascii_space(line.substr(0, equals))), std::string(value));
  }
  return variables;
}

Result<EnvVariable> get_env_var(const GetEnvVarArgs& args, workspace_executor::WorkspaceFiles& executor,
                                const CancellationToken& token) {
  return find_variable(MORVANE_TRY(read_env_file(args.cwd, executor, token)), args.key);
}

Result<EnvVariables> list_env_vars(const std::optional<std::string>& cwd, workspace_executor::WorkspaceFiles& executor,
                                   const CancellationToken& token) {
  return list_variables(MORVANE_TRY(read_env_file(cwd, executor, token)));
}

} // namespace morvane::commands::system
