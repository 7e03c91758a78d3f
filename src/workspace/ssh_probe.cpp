// The one-off connections of the profile form: the connection test and the remote folder listing. Neither uses the
// pool: each call connects, does its one thing and disconnects.

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/cancellation.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "workspace/known_hosts.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/ssh_connection.hpp"
#include "workspace/ssh_discovery.hpp"

namespace morvane::commands::ssh_discovery {

namespace fs = std::filesystem;
using workspace_executor::ssh::ChannelEvent;
using workspace_executor::ssh::SshConnection;

namespace {

// Opens short-lived SSH connections for two callers, one that tests a login and one that lists
// folders. Both pick a key file, the given one or else the default, and pass it to connect_once,
// which returns an authenticated connection or the stage that failed with its detail; each caller
// then words that failure itself. The listing goes on to split the typed path into folder and
// prefix, runs a shell pipeline on one channel, and turns the output lines into full paths. No
// state is shared between calls.
constexpr std::string_view kTarget = "app_lib::commands::ssh_discovery";
constexpr std::chrono::seconds kConnectLimit{20};
constexpr std::chrono::milliseconds kDisconnectLimit{3000};
// Counts from the moment the command has been sent, so connecting and authenticating do not use it
// up.
constexpr std::chrono::seconds kListingLimit{5};

// Where a one-off connection stopped, with the detail its caller words.
enum class Stage { key_path, key_load, connect, auth_error, auth_rejected };
// `detail` is the raw message. For key_load both callers leave it out of their answer, as
// connect_once has already logged it.
struct OneOffFailure {
  Stage stage;
  std::string detail;
};

// Exists only after the server has accepted the key, so a holder can open channels at once.
struct OneOff {
  std::shared_ptr<SshConnection> connection;
  std::string key_path; // canonical
};

// Validates and loads the key before anything goes over the network, then connects (the host key decided as the
// executor decides it, logged with "[ssh-test]") and authenticates.
tl::expected<OneOff, OneOffFailure> connect_once(const std::string& host, std::uint16_t port, const std::string& user,
                                                 const std::string& key_file, std::string_view key_log_tag) {
  auto canonical = workspace_executor::validate_identity_file_path(key_file);
  if (!canonical)
    return tl::unexpected(OneOffFailure{Stage::key_path, canonical.error().message});
  // A bad key ends the attempt here, before the server sees a connection. authenticate gets the
  // path again, not a loaded key, so it has a key_not_loaded result of its own.
  if (auto loaded = SshConnection::check_private_key(*canonical); !loaded) {
    logger::error(kTarget, "{} Failed to load private key: {}", key_log_tag, loaded.error().message);
    return tl::unexpected(OneOffFailure{Stage::key_load, loaded.error().message});
  }
  // Nothing can cancel this attempt; kConnectLimit is the bound it is given. The callback holds
  // its own copies of host and port.
  auto opened = SshConnection::open(
      SshConnection::Target{host, port, kConnectLimit},
      [host, port](std::string_view type, std::string_view blob) {
        return workspace_executor::remote::check_server_key(host, port, type, blob, "[ssh-test]");
      },
      never_cancelled());
  if (!opened)
    return tl::unexpected(OneOffFailure{Stage::connect, opened.error().message});
  auto outcome = (*opened)->authenticate(user, *canonical, never_cancelled());
  switch (outcome.status) {
  case SshConnection::AuthStatus::accepted:
    return OneOff{std::move(*opened), *canonical};
  case SshConnection::AuthStatus::key_not_loaded:
    logger::error(kTarget, "{} Failed to load private key: {}", key_log_tag, outcome.detail);
    return tl::unexpected(OneOffFailure{Stage::key_load, outcome.detail});
  case SshConnection::AuthStatus::rejected:
    // The connection has already said "auth failed" to the server.
    return tl::unexpected(OneOffFailure{Stage::auth_rejected, outcome.detail});
  // Leaves through the return after the switch, which reports auth_error.
  case SshConnection::AuthStatus::failed:
    break;
  }
  return tl::unexpected(OneOffFailure{Stage::auth_error, outcome.detail});
}

// The steady clock ignores changes to the system time, so the difference is never negative and the
// cast to unsigned keeps its value. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Derives the listed folder and the name prefix from the text typed so far. Repeated separators and inner "."
// components do not count; a final ".." names no prefix, and a text without a slash has the empty folder.
std::pair<std::string, std::string> folder_and_prefix(std::string path) {
  if (path.empty())
    path = "/";
  // A final slash means the folder is complete: "/srv/" gives "/srv/" with no prefix, and the text
  // is passed on as typed.
  if (path.ends_with('/'))
    return {path, ""};
  const bool rooted = path.starts_with('/');
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Collects the components between slashes: "/srv//www/./ap" gives srv, www and ap, hence the
  // folder "/srv/www" and the prefix "ap".
  while (at <= path.size()) {
    auto end = path.find('/', at);
    std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A "." is kept only at the start of a relative text, so that "./a" gives the folder "." and
    // not an empty one.
    if (!part.empty() && (part != "." || (parts.empty() && !rooted && at == 0)))
      parts.push_back(std::move(part));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  // Nothing is left to serve as a prefix: "/." gives "/", and "." alone gives the empty folder.
  if (parts.empty() || (parts.size() == 1 && parts[0] == "."))
    return {rooted ? "/" : "", ""};
  // "/srv/.." therefore gives the folder "/srv" without a prefix.
  std::string prefix = parts.back() == ".." ? "" : parts.back();
  parts.pop_back();
  std::string folder = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i)
    folder += (i ? "/" : "") + parts[i];
  return {utf8_lossy(folder), prefix};
}

// For "/srv" and "ap" this builds: ls -1p '/srv'/ 2>/dev/null | grep '/$' | sed 's|/$||' | grep
// '^ap'. The -p option marks folders with a final slash, which the first grep selects and sed
// removes. The slash after the quoted folder makes ls list the target of a symbolic link. Quoting
// keeps the shell from expanding the typed text, a leading "~" included. Error output is dropped,
// so a folder that does not exist looks like an empty one.
std::string listing_command(const std::string& folder, const std::string& prefix) {
  std::string command = "ls -1p " + shell_quote(folder) + "/ 2>/dev/null | grep '/$' | sed 's|/$||'";
  if (!prefix.empty())
    command += " | grep " + shell_quote("^" + prefix);
  return command;
}

} // namespace

// Only a missing home folder comes back as an error, and only when no key file was given; other
// failures are a result with `success` false and a message.
Result<TestConnectionResult> test_ssh_connection(const TestConnectionParams& params) {
  const auto start = std::chrono::steady_clock::now();
  std::string key_file;
  if (params.identity_file && !params.identity_file->empty()) {
    key_file = *params.identity_file;
  } else {
    if (!ssh_dir())
      return fail_text("No home directory");
    auto found = workspace_executor::default_identity_file();
    if (!found)
      return TestConnectionResult{
          false, "No SSH identity file found. Generate one with `ssh-keygen` or specify an identity file.", {}};
    key_file = *found;
  }
  // The overloads with an error code do not throw on a filesystem error; a file that cannot be
  // examined is reported as not found.
  std::error_code error;
  (void)fs::status(key_file, error);
  if (error || !fs::exists(key_file, error))
    return TestConnectionResult{false, fmt::format("Identity file not found: {}", key_file), {}};

  auto connected = connect_once(params.host, params.port, params.user, key_file, "[ssh-test]");
  if (!connected) {
    std::string outcome;
    switch (connected.error().stage) {
    case Stage::key_path:
      outcome = connected.error().detail;
      break;
    case Stage::key_load:
      outcome = "Failed to load private key";
      break;
    case Stage::connect:
      outcome = fmt::format("TCP/SSH connection failed: {}", connected.error().detail);
      break;
    case Stage::auth_error:
      outcome = fmt::format("Authentication failed: {}", connected.error().detail);
      break;
    case Stage::auth_rejected:
      outcome = fmt::format("Authentication rejected: {}", connected.error().detail);
      break;
    }
    // The stage's text follows a common prefix, as in "Connection failed: Authentication rejected:
    // ...". The time is set for every failure of connect_once, key problems included.
    return TestConnectionResult{false, fmt::format("Connection failed: {}", outcome), elapsed_ms(start)};
  }
  connected->connection->disconnect("test complete", kDisconnectLimit);
  // Read after the disconnect, so the figure includes it.
  const auto latency = elapsed_ms(start);
  std::string key_name = fs::path(connected->key_path).filename().string();
  // utf8_lossy alters a name only where it is not valid UTF-8, so a difference means the name
  // cannot be shown as it is.
  if (key_name.empty() || utf8_lossy(key_name) != key_name)
    key_name = "?";
  return TestConnectionResult{
      true,
      fmt::format("Connected to {}@{}:{} successfully (key: {})", params.user, params.host, params.port, key_name),
      latency};
}

// Every failure is returned as an error, unlike in the connection test, so a successful empty list
// means that the command printed no folder.
Result<std::vector<std::string>> list_remote_directories(const std::string& host, std::uint16_t port,
                                                         const std::string& user,
                                                         const std::optional<std::string>& identity_file,
                                                         const std::string& path) {
  // Empty text counts as blank too. The check trims nothing: host and user are used as given.
  auto blank = [](const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; };
  if (blank(host) || blank(user))
    return fail_text("Host and user are required");
  std::string key_file;
  if (identity_file && !identity_file->empty()) {
    key_file = *identity_file;
  } else {
    if (!ssh_dir())
      return fail_text("No home directory");
    auto found = workspace_executor::default_identity_file();
    if (!found)
      return fail_text("No SSH identity file found");
    key_file = *found;
  }

  auto connected = connect_once(host, port, user, key_file, "[ssh-ls]");
  if (!connected) {
    const auto& detail = connected.error().detail;
    switch (connected.error().stage) {
    case Stage::key_path:
      return fail_text(detail);
    case Stage::key_load:
      return fail_text("Failed to load private key");
    case Stage::connect:
      return fail("SSH connection failed: {}", detail);
    case Stage::auth_error:
      return fail("Authentication failed: {}", detail);
    case Stage::auth_rejected:
      return fail_text("Authentication rejected");
    }
  }
  auto connection = std::move(connected->connection);
  auto [folder, prefix] = folder_and_prefix(path);
  const std::string command = listing_command(folder, prefix);
  // The exec request carries a C string: a NUL would cut the command there.
  if (command.find('\0') != std::string::npos)
    return fail_text("Failed to exec: the path contains a NUL character");

  auto channel = connection->open_channel(never_cancelled());
  if (!channel)
    return fail("Failed to open channel: {}", channel.error().detail);
  if (auto sent = (*channel)->exec(command, {}, never_cancelled()); !sent)
    return fail("Failed to exec: {}", sent.error().message);

  std::string output;
  bool timed_out = false;
  // Set once for the whole loop, so a server that keeps sending small pieces cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kListingLimit;
  for (bool reading = true; reading;) {
    auto event = (*channel)->next(deadline, never_cancelled());
    // Nothing cancels this wait, so no event is taken as the deadline having passed. The partial
    // output is then discarded, not returned as a shorter list.
    if (!event) {
      timed_out = true;
      break;
    }
    switch (event->kind) {
    case ChannelEvent::Kind::out:
      output += event->data;
      break;
    // The end of the output, not the exit status: a server may report the status as it reaps the command, before
    // it has read what is still in the command's pipe.
    case ChannelEvent::Kind::eof:
    // A channel that closes without a separate end of output also finishes the loop.
    case ChannelEvent::Kind::closed:
      reading = false;
      break;
    default:
      break;
    }
  }
  // The channel is released before its connection is closed, and the timeout is reported only
  // after both.
  channel->reset();
  connection->disconnect("done", kDisconnectLimit);
  if (timed_out)
    return fail_text("Directory listing timed out");

  // Without its final slashes the folder can be joined with exactly one: "/srv/" and "www" give
  // "/srv/www".
  std::string base = folder;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  std::vector<std::string> folders;
  // The decoded text is stored back in `output` because the view needs an owner; a view of the
  // temporary would dangle.
  std::string_view text = output = utf8_lossy(output);
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes all that remains, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The carriage return goes first, as it would hide a slash before it from the next loop.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    while (line.ends_with('/'))
      line.remove_suffix(1);
    if (line.empty())
      continue;
    folders.push_back(folder == "/" ? "/" + std::string(line) : base + "/" + std::string(line));
  }
  return folders;
}

} // namespace morvane::commands::ssh_discovery
