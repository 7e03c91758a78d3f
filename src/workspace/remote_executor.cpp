#include "workspace/remote_executor.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "workspace/known_hosts.hpp"
#include "workspace/path_checks.hpp"
#include "workspace/remote_text.hpp"
#include "workspace/shell_command.hpp"
#include "workspace/ssh_connection.hpp"
#include "workspace/stream_lines.hpp"

namespace morvane::workspace_executor {

namespace fs = std::filesystem;
using ssh::ChannelEvent;

namespace {

constexpr std::string_view kTarget = "app_lib::workspace_executor::remote";
constexpr std::chrono::seconds kProbeAfter{30};
constexpr std::size_t kRunCap = 200'000;
constexpr std::size_t kExecCap = 500'000;
// A walk's listing of a folder tree: names, kinds and exclusion files, a few dozen bytes per entry.
constexpr std::size_t kListingCap = 64'000'000;
constexpr std::string_view kConnectionLostText = "The SSH connection was lost before the command finished.";
// How a command of the model's enters its folder: the builtin itself, never a `cd` function or alias of the account
// (one that lists the folder would put the listing in the command's output).
constexpr std::string_view kEnterFolder = "\\command cd -- ";

// The application-data folder that key files may also live in: $XDG_DATA_HOME, default ~/.local/share.
std::optional<fs::path> data_home(const fs::path& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg);
  return home / ".local" / "share";
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty())
      continue; // a trailing separator of the prefix
    if (p == path.end() || *p != *q)
      return false;
  }
  return true;
}

} // namespace

struct RemoteExecutor::RunTexts {
  std::size_t cap;
  std::string_view truncated_marker;
  std::string_view inferred_line;
  std::string_view silent_line;
  std::string_view result_line;
  bool log_command;
  // Standard output kept as the bytes that came (a listing of names, which need not be UTF-8), not decoded.
  bool keep_bytes = false;
};

struct RemoteExecutor::RunOutcome {
  ExecResult result;
  bool cut = false;
  // Standard output held bytes that are not UTF-8; the text has U+FFFD in their place.
  bool stdout_replaced = false;
  // Where the markers of a cut or a time-out begin in the standard output text (its size when there are none).
  std::size_t markers_at = 0;
  // What the host's shell printed before the command ran; no part of the result.
  std::string host_text;
  // The read limit ended the command's reading (`cut` is set too).
  bool timed_out = false;
  // The connection ended before the command's end was seen.
  bool lost = false;
};

namespace {

const RemoteExecutor::RunTexts& run_command_texts();

} // namespace

// ---- construction, naming ----

RemoteExecutor::RemoteExecutor(Settings settings, RemoteExecutorOptions options)
    : settings_(std::move(settings)), options_(std::move(options)),
      permits_total_(settings_.max_channels == 0 ? 10 : settings_.max_channels), permits_free_(permits_total_),
      last_used_(now()) {}

RemoteExecutor::~RemoteExecutor() = default;

std::chrono::steady_clock::time_point RemoteExecutor::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::string RemoteExecutor::label() const {
  return fmt::format("ssh:{}@{}:{}{}", settings_.user, settings_.host, settings_.port, settings_.working_dir);
}

std::string RemoteExecutor::shell_quote(std::string_view text) {
  return remote::shell_quote(text);
}

std::string RemoteExecutor::inject_sudo_noninteractive(std::string_view command) {
  return remote::inject_sudo_noninteractive(command);
}

void RemoteExecutor::touch() {
  auto time = now();
  std::lock_guard lock(state_mutex_);
  last_used_ = time;
}

std::optional<std::string> RemoteExecutor::detected_os() const {
  std::lock_guard lock(state_mutex_);
  return detected_os_;
}

// ---- the session ----

void RemoteExecutor::SessionLock::lock(const CancellationToken& token) {
  auto wake = token.on_cancel([this] {
    { std::lock_guard guard(mutex_); }
    released_.notify_all();
  });
  std::unique_lock guard(mutex_);
  released_.wait(guard, [&] { return !held_ || token.cancelled(); });
  if (token.cancelled())
    throw Cancelled();
  held_ = true;
}

void RemoteExecutor::SessionLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

namespace {

template <class Lock> struct Unlocker {
  Lock& lock;
  ~Unlocker() { lock.unlock(); }
};

} // namespace

Result<void> RemoteExecutor::connect(const CancellationToken& token) {
  auto time = now();
  std::chrono::steady_clock::time_point previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = last_used_;
    last_used_ = time;
  }
  session_lock_.lock(token);
  Unlocker<SessionLock> unlock{session_lock_};
  return connect_locked(previous, time, token);
}

Result<void> RemoteExecutor::connect_locked(std::chrono::steady_clock::time_point previous_use,
                                            std::chrono::steady_clock::time_point time,
                                            const CancellationToken& token) {
  if (connection_ && connection_->connected()) {
    if (time - previous_use <= kProbeAfter)
      return {};
    // Unused for a while: a connection dropped without a word (a lost network) is only found by using it.
    if (connection_->open_channel(token))
      return {};
  }
  // None yet, or known to be gone: a new one replaces it.
  connection_.reset();

  const std::string& host = settings_.host;
  const std::uint16_t port = settings_.port;
  auto opened = ssh::SshConnection::open(
      ssh::SshConnection::Target{host, port, options_.connect_timeout},
      [host, port](std::string_view type, std::string_view blob) {
        return remote::check_server_key(host, port, type, blob);
      },
      token);
  if (!opened) {
    logger::error(kTarget, "[ssh] Connection failed to {}:{}: {}", host, port, opened.error().message);
    return fail_text("SSH connection failed. Check host, port, and network connectivity.");
  }
  auto connection = std::move(*opened);
  if (settings_.auth_method == "agent")
    return fail_text("SSH agent authentication is not yet supported. Please use a private key.");
  if (settings_.auth_method == "password")
    return fail_text("Password authentication is not yet supported. Please use a private key.");

  std::optional<std::string> chosen =
      settings_.identity_file && !settings_.identity_file->empty() ? settings_.identity_file : default_identity_file();
  auto key_path = MORVANE_TRY(remote::identity_file_or_error(chosen));
  std::error_code error;
  if (!fs::exists(key_path, error))
    return fail("Identity file not found: {}", key_path);
  auto canonical = MORVANE_TRY(validate_identity_file_path(key_path));

  auto outcome = connection->authenticate(settings_.user, canonical, token);
  switch (outcome.status) {
  case ssh::SshConnection::AuthStatus::accepted:
    connection_ = std::move(connection);
    return {};
  case ssh::SshConnection::AuthStatus::key_not_loaded:
    logger::error(kTarget, "[ssh] Failed to load private key: {}", outcome.detail);
    return fail_text("Failed to load private key");
  case ssh::SshConnection::AuthStatus::rejected:
    return fail_text("SSH authentication was rejected by the server. Check your credentials.");
  case ssh::SshConnection::AuthStatus::failed:
    break;
  }
  logger::error(kTarget, "[ssh] Authentication failed for user {}: {}", settings_.user, outcome.detail);
  return fail_text("SSH authentication failed. Check your private key and username.");
}

void RemoteExecutor::shutdown_session(const std::string& description, const CancellationToken& token) {
  // The forwards stop accepting first; the disconnect below then ends the connections they carry.
  stop_all_forwards();
  std::shared_ptr<ssh::SshConnection> taken;
  {
    session_lock_.lock(token);
    Unlocker<SessionLock> unlock{session_lock_};
    taken = std::move(connection_);
  }
  if (taken)
    taken->disconnect(description, options_.disconnect_limit);
}

Result<void> RemoteExecutor::close(const CancellationToken& token) {
  shutdown_session("closing", token);
  return {};
}

void RemoteExecutor::end_session_if_idle(std::chrono::seconds limit, const CancellationToken& token) {
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(state_mutex_);
    last = last_used_;
  }
  if (now() - last > limit)
    shutdown_session("idle timeout", token);
}

Result<std::unique_ptr<ssh::SshChannel>> RemoteExecutor::open_forward_channel(std::uint16_t remote_port) {
  // The session stays locked until the server answers, so forwarded connections open their channels one at a time.
  session_lock_.lock(never_cancelled());
  Unlocker<SessionLock> unlock{session_lock_};
  if (!connection_)
    return fail_text("SSH connection not established");
  // No permit is taken and nothing reconnects: a forwarded connection only rides on a live session.
  auto opened = connection_->open_direct_tcpip("localhost", remote_port, "127.0.0.1", 0, never_cancelled());
  if (!opened) {
    logger::error(kTarget, "[ssh] Failed to open direct TCP channel: {}", opened.error().detail);
    return fail_text("Failed to open SSH forwarding channel");
  }
  return std::move(*opened);
}

// ---- channels and commands ----

Result<std::unique_ptr<ssh::SshChannel>> RemoteExecutor::open_channel(const CancellationToken& token) {
  // A channel refused because the connection turned out to be gone is tried once more on a new connection; no
  // command has been sent on it, so nothing runs twice.
  for (int attempt = 0;; ++attempt) {
    MORVANE_TRY(connect(token));
    {
      auto wake = token.on_cancel([this] {
        { std::lock_guard guard(permits_mutex_); }
        permit_freed_.notify_all();
      });
      std::unique_lock guard(permits_mutex_);
      permit_freed_.wait(guard, [&] { return permits_free_ > 0 || token.cancelled(); });
      if (token.cancelled())
        throw Cancelled();
      --permits_free_;
    }
    struct PermitBack {
      RemoteExecutor& executor;
      ~PermitBack() {
        {
          std::lock_guard guard(executor.permits_mutex_);
          ++executor.permits_free_;
        }
        executor.permit_freed_.notify_one();
      }
    } permit_back{*this};
    session_lock_.lock(token);
    Unlocker<SessionLock> unlock{session_lock_};
    if (!connection_)
      return fail_text("SSH connection not established");
    auto channel = connection_->open_channel(token);
    if (channel)
      return std::move(*channel);
    if (channel.error().connection_gone && attempt == 0) {
      connection_.reset();
      continue;
    }
    logger::error(kTarget, "[ssh] Failed to open channel to {}: {}", settings_.host, channel.error().detail);
    return fail_text("Failed to open SSH channel. The server may have too many active sessions.");
  }
}

namespace {

// Appends to a stream's bytes within the cap; true when something had to be left out.
bool append_capped(std::string& buffer, std::string_view chunk, std::size_t cap) {
  std::size_t room = buffer.size() < cap ? cap - buffer.size() : 0;
  buffer.append(chunk.substr(0, room));
  return chunk.size() > room;
}

// The decoded text of a stream's bytes. A cut stream may end inside a character, which is dropped rather than
// shown as a replacement character; the text stays within the cap, ending on a whole character.
std::string stream_text(const std::string& bytes, bool& truncated, std::size_t cap) {
  std::string text = truncated ? utf8_lossy(std::string_view(bytes).substr(0, bytes.size() - utf8_cut_tail(bytes)))
                               : utf8_lossy(bytes);
  if (text.size() > cap) {
    text.resize(utf8_floor(text, cap));
    truncated = true;
  }
  return text;
}

// How a command's channel ended, read from its events: the exit status or signal when the server sent one, whether
// the output ended and whether the whole connection went away.
struct ChannelEnd {
  std::int32_t exit_code = -1;
  bool got_eof = false;
  bool signalled = false;
  bool lost = false;

  // Takes an event that ends the output or the command; false for output, which the caller takes.
  bool take(const ChannelEvent& event) {
    switch (event.kind) {
    case ChannelEvent::Kind::out:
    case ChannelEvent::Kind::err:
      return false;
    case ChannelEvent::Kind::eof:
      got_eof = true;
      break;
    case ChannelEvent::Kind::exit_status:
      exit_code = static_cast<std::int32_t>(event.exit_status);
      break;
    case ChannelEvent::Kind::exit_signal:
      signalled = true;
      break;
    case ChannelEvent::Kind::closed:
      lost = event.connection_gone;
      break;
    }
    return true;
  }

  // What an end without a status or signal means. `wrote`: the command wrote to its standard output.
  enum class Unreported { no, connection_lost, ended_normally, silent };
  Unreported unreported(bool wrote) const {
    if (exit_code != -1 || signalled)
      return Unreported::no;
    if (lost)
      return Unreported::connection_lost; // whatever it printed, it did not finish here
    if (wrote || got_eof)
      return Unreported::ended_normally; // some servers send no status for a command that ended normally
    return Unreported::silent;
  }
};

} // namespace

Result<RemoteExecutor::RunOutcome> RemoteExecutor::run(const std::string& command, std::string input,
                                                       const RunTexts& texts, const OutputCallback& on_output,
                                                       const CancellationToken& token, bool model_command) {
  // The exec request carries a C string: a NUL would end it there and run only the text before it.
  if (command.find('\0') != std::string::npos)
    return fail_text("The command contains a NUL character and cannot be sent");
  auto channel = MORVANE_TRY(open_channel(token));
  if (texts.log_command)
    logger::debug(kTarget, "[ssh] run_command: {}", command);
  std::string sweep;
  if (!model_command) {
    std::lock_guard lock(state_mutex_);
    sweep = std::exchange(left_behind_, {});
  }
  // The clean-up goes back to be tried again unless this command's end is seen.
  bool seen_end = false;
  struct SweepBack {
    RemoteExecutor& executor;
    std::string& sweep;
    bool& seen_end;
    ~SweepBack() {
      if (!seen_end && !sweep.empty()) {
        std::lock_guard lock(executor.state_mutex_);
        executor.left_behind_ += sweep;
      }
    }
  } sweep_back{*this, sweep, seen_end};
  using Definitions = remote::CommandFrame::Definitions;
  if (auto sent = channel->exec(sweep.empty() ? command : sweep + "\n" + command, std::move(input), token,
                                model_command ? Definitions::kept : Definitions::dropped);
      !sent)
    return fail("Failed to exec: {}", sent.error().message);

  std::string out_bytes, err_bytes, pending;
  bool out_cut = false, err_cut = false, timed_out = false;
  ChannelEnd end;
  const auto deadline = std::chrono::steady_clock::now() + options_.read_limit;
  for (;;) {
    auto event = channel->next(deadline, token);
    if (!event) {
      timed_out = true;
      break;
    }
    if (end.take(*event)) {
      if (event->kind == ChannelEvent::Kind::closed)
        break;
      continue;
    }
    if (event->kind == ChannelEvent::Kind::out) {
      if (on_output) {
        // Characters split between two chunks are joined before they are decoded.
        pending += event->data;
        const std::size_t whole = pending.size() - utf8_cut_tail(pending);
        if (whole > 0)
          on_output(utf8_lossy(std::string_view(pending).substr(0, whole)));
        pending.erase(0, whole);
      }
      out_cut = append_capped(out_bytes, event->data, texts.cap) || out_cut;
    } else {
      err_cut = append_capped(err_bytes, event->data, texts.cap) || err_cut;
    }
  }
  if (on_output && !pending.empty())
    on_output(utf8_lossy(pending));
  RunOutcome outcome;
  outcome.host_text = channel->host_text();
  channel.reset(); // the remote process is not signalled
  outcome.lost = end.lost;
  seen_end = !end.lost && !timed_out;

  ExecResult& result = outcome.result;
  if (texts.keep_bytes) {
    result.stdout = std::move(out_bytes);
  } else {
    result.stdout = stream_text(out_bytes, out_cut, texts.cap);
    // The decoded text differs from the bytes exactly when something was replaced (a cut adds nothing here: the
    // marker comes below, and a character cut at the end is dropped, not replaced).
    outcome.stdout_replaced = std::string_view(out_bytes).substr(0, result.stdout.size()) != result.stdout ||
                              (!out_cut && out_bytes.size() != result.stdout.size());
  }
  result.stderr = stream_text(err_bytes, err_cut, texts.cap);
  result.exit_code = end.exit_code;
  switch (end.unreported(!result.stdout.empty())) {
  case ChannelEnd::Unreported::no:
    break;
  case ChannelEnd::Unreported::connection_lost:
    if (!result.stderr.empty() && !result.stderr.ends_with('\n'))
      result.stderr += '\n';
    result.stderr += kConnectionLostText;
    logger::warn(kTarget, "[ssh] the connection was lost while a command ran (stdout_len={})", result.stdout.size());
    break;
  case ChannelEnd::Unreported::ended_normally:
    if (timed_out)
      break;
    result.exit_code = 0;
    logger::debug(kTarget, fmt::runtime(texts.inferred_line), end.got_eof, result.stdout.size());
    break;
  case ChannelEnd::Unreported::silent:
    if (!timed_out)
      logger::warn(kTarget, "{}", texts.silent_line);
    break;
  }
  outcome.markers_at = result.stdout.size();
  if (out_cut || err_cut)
    result.stdout += fmt::format("\n\n{}", texts.truncated_marker);
  if (timed_out)
    result.stdout += fmt::format("\n\n[ERROR: Command timed out after {} seconds. Hung remote processes may continue "
                                 "running until the SSH connection is closed.]",
                                 options_.read_limit.count());
  logger::debug(kTarget, fmt::runtime(texts.result_line), result.exit_code, result.stdout.size(), result.stderr.size());
  outcome.cut = out_cut || err_cut || timed_out;
  outcome.timed_out = timed_out;
  return outcome;
}

namespace {

const RemoteExecutor::RunTexts& run_command_texts() {
  static const RemoteExecutor::RunTexts texts{
      kRunCap,
      "[ERROR: Output truncated at 200KB. The file or command output exceeds the maximum size. Use "
      "start_line/end_line parameters for targeted reads, or use search_files for targeted searches.]",
      "[ssh] ExitStatus not received for command (got_eof={}, stdout_len={}), inferring success",
      "[ssh] ExitStatus not received and no output \u2014 command may have failed silently",
      "[ssh] run_command result: exit_code={}, stdout_len={}, stderr_len={}",
      true};
  return texts;
}

const RemoteExecutor::RunTexts& listing_texts() {
  static const RemoteExecutor::RunTexts texts{
      kListingCap,
      "[ERROR: Listing truncated.]",
      "[ssh] listing ExitStatus not received (got_eof={}, stdout_len={}), inferring success",
      "[ssh] listing ExitStatus not received and no output \u2014 command may have failed silently",
      "[ssh] listing result: exit_code={}, stdout_len={}, stderr_len={}",
      false,
      true};
  return texts;
}

// The file operations' texts and cap, standard output kept as the bytes that came: a file's bytes for the readers
// that decode them themselves, grep's lines as they are.
const RemoteExecutor::RunTexts& byte_texts() {
  static const RemoteExecutor::RunTexts texts = [] {
    RemoteExecutor::RunTexts kept = run_command_texts();
    kept.keep_bytes = true;
    return kept;
  }();
  return texts;
}

const RemoteExecutor::RunTexts& exec_texts() {
  static const RemoteExecutor::RunTexts texts{
      kExecCap,
      "[ERROR: Output truncated at 500KB. The command output exceeds the maximum size. Use head/tail or redirect to "
      "a file for large outputs.]",
      "[ssh] exec ExitStatus not received (got_eof={}, stdout_len={}), inferring success",
      "[ssh] exec ExitStatus not received and no output \u2014 command may have failed silently",
      "[ssh] exec result: exit_code={}, stdout_len={}, stderr_len={}",
      false};
  return texts;
}

} // namespace

Result<RemoteExecutor::RunOutcome> RemoteExecutor::run_operation(const std::string& command, std::string input,
                                                                 const CancellationToken& token) {
  touch();
  return run(command, std::move(input), run_command_texts(), {}, token);
}

Result<ExecResult> RemoteExecutor::run_operation(const std::string& command, const CancellationToken& token) {
  auto outcome = MORVANE_TRY(run_operation(command, {}, token));
  return std::move(outcome.result);
}

Result<ExecResult> RemoteExecutor::run_listing(const std::string& command, std::string input,
                                               const CancellationToken& token) {
  touch();
  auto outcome = MORVANE_TRY(run(command, std::move(input), listing_texts(), {}, token));
  if (outcome.cut)
    return fail(ErrorKind::too_long, "a listing stops at {} MB or after {} seconds", kListingCap / 1'000'000,
                options_.read_limit.count());
  return std::move(outcome.result);
}

Result<ExecResult> RemoteExecutor::run_command(std::string_view command, const CancellationToken& token) {
  return run_operation(inject_sudo_noninteractive(command), token);
}

Result<ExecResult> RemoteExecutor::exec(std::string_view command, std::optional<std::string> folder,
                                        OutputCallback on_output, const CancellationToken& token) {
  touch();
  std::string directory = settings_.working_dir;
  if (folder) {
    auto resolved = MORVANE_TRY(resolve_path(*folder));
    directory = std::move(resolved);
  }
  std::string text =
      fmt::format("{}{} && {}", kEnterFolder, shell_quote(directory), inject_sudo_noninteractive(command));
  auto outcome = MORVANE_TRY(run(text, {}, exec_texts(), on_output, token, true));
  return std::move(outcome.result);
}

Result<StreamedRun> RemoteExecutor::run_streamed(const StreamCommand& command, std::optional<std::string> folder,
                                                 std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                                 const CancellationToken& token) {
  touch();
  std::string directory = settings_.working_dir;
  if (folder)
    directory = MORVANE_TRY(resolve_path(*folder));
  std::string text = fmt::format("{}{} && ", kEnterFolder, shell_quote(directory));
  if (command.argv.empty()) {
    text += inject_sudo_noninteractive(command.line);
  } else {
    for (std::size_t i = 0; i < command.argv.size(); ++i)
      text += (i == 0 ? "" : " ") + shell_quote(command.argv[i]);
  }
  // The exec request carries a C string: a NUL would end it there and run only the text before it.
  if (text.find('\0') != std::string::npos)
    return fail_text("The command contains a NUL character and cannot be sent");
  auto channel = MORVANE_TRY(open_channel(token));
  if (auto sent = channel->exec(text, {}, token, remote::CommandFrame::Definitions::kept); !sent)
    return fail("Failed to exec: {}", sent.error().message);

  StreamLines lines[2];
  auto hand_on = [&](int index, bool at_end) {
    while (auto line = lines[index].take(at_end)) {
      if (!sink.on_line(index == 0 ? Stream::out : Stream::err, *line))
        return false;
    }
    return true;
  };
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now();
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // Ending it early drops the channel, which leaves the remote process to itself.
  auto end_now = [&](StreamEnd end) {
    channel.reset();
    sink.on_tick();
    return StreamedRun{end, -1};
  };
  bool wrote = false;
  ChannelEnd end;
  for (bool open = true; open;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      sink.on_tick();
      next_tick += kStreamTickPeriod * (1 + (now - next_tick) / kStreamTickPeriod);
    }
    if (now >= deadline)
      return end_now(StreamEnd::timed_out);
    auto event = channel->next(std::min(next_tick, deadline), token);
    if (!event)
      continue;
    if (end.take(*event)) {
      open = event->kind != ChannelEvent::Kind::closed;
      continue;
    }
    const int index = event->kind == ChannelEvent::Kind::out ? 0 : 1;
    wrote = wrote || (index == 0 && !event->data.empty());
    lines[index].bytes() += event->data;
    if (!hand_on(index, false))
      return end_now(StreamEnd::stopped);
  }
  channel.reset();
  // After the end nothing stops the run any more.
  (void)hand_on(0, true);
  (void)hand_on(1, true);
  std::int32_t exit_code = end.exit_code;
  switch (end.unreported(wrote)) {
  case ChannelEnd::Unreported::no:
    break;
  case ChannelEnd::Unreported::connection_lost:
    (void)sink.on_line(Stream::err, std::string(kConnectionLostText));
    logger::warn(kTarget, "[ssh] the connection was lost while a command ran");
    break;
  case ChannelEnd::Unreported::ended_normally:
    exit_code = 0;
    logger::debug(kTarget, "[ssh] streamed run ExitStatus not received (got_eof={}), inferring success", end.got_eof);
    break;
  case ChannelEnd::Unreported::silent:
    logger::warn(kTarget, "[ssh] streamed run ExitStatus not received and no output \u2014 command may have failed "
                          "silently");
    break;
  }
  sink.on_tick();
  return StreamedRun{StreamEnd::exited, exit_code};
}

// ---- paths and files ----

Result<std::string> RemoteExecutor::resolve_path(std::string_view given) const {
  // A name the tools showed quoted (its bytes are not UTF-8) comes back in that form.
  const auto unquoted = unquoted_name(given);
  const std::string_view path = unquoted ? std::string_view(*unquoted) : given;
  // Quoting drops NUL characters, which could turn a name that stays inside into ".." that leaves.
  if (path.find('\0') != std::string_view::npos)
    return fail("Path '{}' contains a NUL character", std::string(path.substr(0, path.find('\0'))) + "\\0...");
  std::string joined =
      !path.empty() && path.front() == '/' ? std::string(path) : settings_.working_dir + "/" + std::string(path);
  return commands::remote_router::is_path_inside(settings_.working_dir, joined);
}

namespace {

Result<void> check_cat(const ExecResult& result) {
  if (result.exit_code != 0)
    return fail("cat failed (exit code {}): stderr={}, stdout_preview=\"{}\"", result.exit_code, result.stderr,
                utf8_lossy(utf8_prefix(result.stdout, 200)));
  return {};
}

} // namespace

Result<FileRead> RemoteExecutor::read_file_checked(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  auto outcome = MORVANE_TRY(run_operation("cat " + shell_quote(resolved), {}, token));
  MORVANE_TRY(check_cat(outcome.result));
  std::string& text = outcome.result.stdout;
  std::string markers = text.substr(outcome.markers_at);
  text.resize(outcome.markers_at);
  return FileRead{std::move(text), outcome.cut, outcome.stdout_replaced, std::move(markers), outcome.timed_out};
}

namespace {

// The whole lines at the front of a command's output; of an output that was cut, a last line it ends inside is left
// out.
std::vector<std::string_view> whole_lines(std::string_view output, bool cut) {
  if (cut)
    output = output.substr(0, output.rfind('\n') + 1);
  return split_lines(output, LineEnd::dropped_with_cr);
}

} // namespace

Result<LineRange> RemoteExecutor::read_lines(std::string_view path, std::uint64_t first,
                                             std::optional<std::uint64_t> last, const CancellationToken& token) {
  const std::string quoted = shell_quote(MORVANE_TRY(resolve_path(path)));
  // awk counts a last line without a line feed as a line, as the read rule does, and prints each line whole whatever
  // its bytes (in the C locale). The count comes first, so a range cut at the output cap still has it.
  const std::string command =
      fmt::format("LC_ALL=C awk 'END {{ print NR }}' {0} && LC_ALL=C awk -v first={1} -v last={2} "
                  "'last && NR > last {{ exit }} NR >= first' {0}",
                  quoted, std::max<std::uint64_t>(first, 1), last.value_or(0));
  auto outcome = MORVANE_TRY(run_operation(command, {}, token));
  const ExecResult& result = outcome.result;
  if (result.exit_code != 0)
    return fail("awk failed (exit code {}): stderr={}", result.exit_code, result.stderr);
  std::string_view output = std::string_view(result.stdout).substr(0, outcome.markers_at);
  const auto count_end = output.find('\n');
  const auto count = count_end == std::string_view::npos
                         ? std::nullopt
                         : parse_decimal<std::uint64_t>(trim_ascii_space(output.substr(0, count_end)));
  if (!count)
    return fail_text("Failed to parse the line count of " + std::string(path));
  LineRange range;
  range.lines_in_file = *count;
  range.cut = outcome.cut;
  range.replaced = outcome.stdout_replaced;
  for (const auto line : whole_lines(output.substr(count_end + 1), outcome.cut))
    range.lines.emplace_back(line);
  return range;
}

namespace {

// The host's grep finds the lines (-F: the text as it is; -I: a binary file holds none; in the C locale, bytes as
// bytes) and awk cuts each to what the window keeps, so a line of megabytes never fills the output. grep's exit
// status follows its lines, so a grep that failed is told from one that found nothing. The text reaches both as an
// environment variable: awk's -v would read escapes in it.
constexpr std::string_view kFindLinesScript = R"(
/^[0-9]+:/ {
  c = index($0, ":"); n = substr($0, 1, c - 1); t = substr($0, c + 1)
  m = index(t, ENVIRON["MORVANE_FIND"]) - 1 + length(t)
  sub(/^[ \t\r\v\f]+/, "", t); m -= length(t); sub(/[ \t\r\v\f]+$/, "", t)
  size = length(t); if (m < 0) m = 0; if (m > size) m = size
  if (size <= whole) { print n, 0, size, m, t; next }
  from = m > before ? m - before : 0
  print n, from, size, m, substr(t, from + 1, m + after - from)
  next
}
{ print }
)";

} // namespace

Result<LineMatches> RemoteExecutor::find_lines(std::string_view path, std::string_view text, std::size_t limit,
                                               const LineWindow& window, const CancellationToken& token) {
  const std::string quoted = shell_quote(MORVANE_TRY(resolve_path(path)));
  LineMatches found;
  // grep takes a line feed in its pattern for the end of one text and the start of another, and quoting drops a NUL:
  // no line holds either (a file holding a NUL is binary and holds nothing).
  if (limit == 0 || text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return found;
  const std::string command = fmt::format(
      "LC_ALL=C; export LC_ALL; MORVANE_FIND={}; export MORVANE_FIND; "
      "{{ grep -I -n -F -m {} -e \"$MORVANE_FIND\" -- {}; echo \"grep-exit $?\"; }} | "
      "awk -v whole={} -v before={} -v after={} {}",
      shell_quote(text), limit, quoted, window.whole, window.before, window.after, shell_quote(kFindLinesScript));
  touch();
  auto outcome = MORVANE_TRY(run(command, {}, byte_texts(), {}, token));
  const std::string_view output = std::string_view(outcome.result.stdout).substr(0, outcome.markers_at);
  auto lines = split_lines(output, LineEnd::dropped);
  // A cut output ends inside its last line; an uncut one ends with grep's status.
  if (outcome.cut) {
    found.cut = true;
    if (!lines.empty())
      lines.pop_back();
  } else {
    const auto status = lines.empty() || !lines.back().starts_with("grep-exit ")
                            ? std::nullopt
                            : parse_decimal<int>(lines.back().substr(std::string_view("grep-exit ").size()));
    if (!status || *status > 1)
      return fail("grep failed (exit code {}): stderr={}", status.value_or(outcome.result.exit_code),
                  outcome.result.stderr);
    lines.pop_back();
  }
  for (const auto line : lines) {
    // "number offset size match text", the text the rest of the line.
    std::array<std::uint64_t, 4> numbers{};
    std::string_view rest = line;
    bool parsed = true;
    for (auto& number : numbers) {
      const auto space = rest.find(' ');
      const auto value = parse_decimal<std::uint64_t>(rest.substr(0, space));
      parsed = parsed && value && space != std::string_view::npos;
      if (!parsed)
        break;
      number = *value;
      rest.remove_prefix(space + 1);
    }
    if (!parsed)
      return fail("grep failed: an unreadable line in its answer: {}", utf8_prefix(line, 200));
    found.lines.push_back(LineMatch{.number = numbers[0],
                                    .text = std::string(rest),
                                    .offset = numbers[1],
                                    .size = numbers[2],
                                    .match = numbers[3]});
  }
  return found;
}

Result<std::string> RemoteExecutor::read_file(std::string_view path, const CancellationToken& token) {
  // The bytes themselves, not the checked read's text: a reader that decodes the file (UTF-16 with a byte-order
  // mark) needs those that text has as U+FFFD.
  auto resolved = MORVANE_TRY(resolve_path(path));
  touch();
  auto outcome = MORVANE_TRY(run("cat " + shell_quote(resolved), {}, byte_texts(), {}, token));
  MORVANE_TRY(check_cat(outcome.result));
  return std::move(outcome.result.stdout);
}

Result<std::uint64_t> RemoteExecutor::count_lines(std::string_view path, const CancellationToken& token) {
  auto read = MORVANE_TRY(read_file_checked(path, token));
  // Counting a cut read would report its marker text as the file's end.
  if (read.cut)
    return fail(ErrorKind::too_long, "{} could not be read whole", path);
  if (read.replaced)
    return fail_text(std::string(kNotUtf8Text));
  const std::string_view text = read.content;
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Result<FileStat> RemoteExecutor::stat(std::string_view path, const CancellationToken& token) {
  const std::string quoted = shell_quote(MORVANE_TRY(resolve_path(path)));
  // GNU stat tells the time to the nanosecond in its readable form ("2024-03-05 14:07:09.123456789 +0000"); BSD
  // stat tells whole seconds.
  auto result = MORVANE_TRY(run_operation(
      fmt::format("stat -L -c '%s %Y %y' {} 2>/dev/null || stat -L -f '%z %m' {}", quoted, quoted), token));
  if (result.exit_code != 0)
    return fail("stat failed: {}", result.stderr);
  std::vector<std::string_view> parts;
  for (std::string_view rest = result.stdout; !rest.empty();) {
    const auto start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto size = parts.size() >= 2 ? parse_decimal<std::uint64_t>(parts[0]) : std::nullopt;
  const auto seconds = parts.size() >= 2 ? parse_decimal<std::int64_t>(parts[1]) : std::nullopt;
  if (!size || !seconds)
    return fail_text("Failed to parse stat output");
  FileStat stat{*size, FileTime{*seconds, 0}};
  // The readable time's third part is the clock time; its fraction, padded to nine digits, is the nanoseconds.
  if (parts.size() >= 4)
    if (const auto dot = parts[3].find('.'); dot != std::string_view::npos) {
      std::string digits(parts[3].substr(dot + 1, 9));
      digits.resize(9, '0');
      stat.modified.nanoseconds = parse_decimal<std::uint32_t>(digits).value_or(0);
    }
  return stat;
}

std::string RemoteExecutor::file_identity(std::string_view path) const {
  auto resolved = resolve_path(path);
  return fmt::format("ssh:{}@{}:{}:{}", settings_.user, settings_.host, settings_.port,
                     resolved ? *resolved : std::string(path));
}

namespace {

// The name of a write's temporary file, beside its target: the prefix, the write's own random tag, mktemp's part.
constexpr std::string_view kWriteTemporary = ".morvane-write.";
// The statuses a checked replace ends with when it wrote nothing.
constexpr int kNotWhole = 90;
constexpr int kChanged = 91;

// Sets `p` to the file a write goes to (a link's target) and `d` to its folder.
std::string write_target(const std::string& resolved) {
  return fmt::format("p={}; if [ -L \"$p\" ]; then p=$(readlink -f -- \"$p\") || exit 1; fi; d=$(dirname -- \"$p\") "
                     "|| exit 1\n",
                     remote::shell_quote(resolved));
}

// What the file holds now, as the host tells it: its cksum, or "none" when it is absent.
constexpr std::string_view kHeldNow = "if [ -e \"$p\" ]; then cksum < \"$p\"; else echo none; fi";

// The command of a checked replace. The content (`size` bytes) comes on standard input into a temporary file beside
// the target; the target is replaced only when the host counted every byte (a dropped link ends the input early,
// and `cat` would take that for its end) and, when `expected` is given, the file still holds what it is the cksum
// of. Just before the rename a byte goes to standard output: once the channel is gone (the time limit ended its
// reading) that write fails and the rename is not made. Any exit takes the temporary file away.
std::string replace_command(const std::string& resolved, std::size_t size, std::string_view tag, bool append,
                            const std::string& expected) {
  std::string command = write_target(resolved);
  command += fmt::format("n={}; e={}\n", size, remote::shell_quote(expected));
  if (!append)
    command += "mkdir -p -- \"$d\" || exit 1\n";
  command += fmt::format("t=$(mktemp \"$d/{}{}.XXXXXX\") || exit 1\n", kWriteTemporary, tag);
  command += "trap 'rm -f -- \"$t\"' EXIT; trap 'exit 1' HUP INT TERM PIPE\n"
             "if [ -e \"$p\" ]; then chmod --reference=\"$p\" -- \"$t\" 2>/dev/null || cp -p -- \"$p\" \"$t\" || "
             "exit 1\n"
             "else chmod \"$(printf '%o' $((0666 & ~$(umask))))\" \"$t\" || exit 1; fi\n";
  const std::string changed =
      fmt::format("{{ echo 'the file changed after it was read, so nothing was written' >&2; exit {}; }}", kChanged);
  if (append) {
    // The copy must be the file that was asked for: its size then counts towards the whole.
    command += fmt::format("if [ -e \"$p\" ]; then cat -- \"$p\" >| \"$t\" || exit 1; c=$(cksum < \"$t\"); "
                           "n=$((n + ${{c##* }})); else c=none; fi\n"
                           "[ \"$c\" = \"$e\" ] || {}\ncat >> \"$t\"\n",
                           changed);
  } else {
    command += "cat >| \"$t\"\n";
  }
  command += fmt::format("s=$(wc -c < \"$t\") || exit 1\n"
                         "[ $s -eq $n ] || {{ echo \"only $s of $n bytes arrived\" >&2; exit {}; }}\n",
                         kNotWhole);
  if (!expected.empty())
    command += fmt::format("[ \"$({})\" = \"$e\" ] || {}\n", kHeldNow, changed);
  command += "printf . && mv -f -- \"$t\" \"$p\"";
  return command;
}

} // namespace

Result<Replace> RemoteExecutor::replace_on_host(const std::string& resolved, std::string_view content, bool append,
                                                const std::string& expected, const CancellationToken& token) {
  const std::string_view word = append ? "append" : "write";
  const std::string tag = remote::random_tag();
  auto outcome = MORVANE_TRY(
      run_operation(replace_command(resolved, content.size(), tag, append, expected), std::string(content), token));
  const ExecResult& result = outcome.result;
  if (result.exit_code == 0)
    return Replace::made;
  if (result.exit_code == kChanged)
    return Replace::file_changed;
  if (result.exit_code != kNotWhole && !outcome.lost && !outcome.timed_out) {
    MORVANE_TRY(result.check_success(word));
    return Replace::made;
  }

  // The end was not seen, or not all of the content arrived: the host is asked which file is there, and the
  // temporary file of this write goes (the write itself took it away unless the host's processes were killed).
  const std::string sweep =
      fmt::format("({}rm -f -- \"$d\"/{}{}.*) 2>/dev/null\n", write_target(resolved), kWriteTemporary, tag);
  const std::string why = outcome.timed_out
                              ? fmt::format("the time limit of {} seconds ran out before the content had arrived "
                                            "whole on the host, and the write was stopped",
                                            options_.read_limit.count())
                          : outcome.lost ? std::string("the SSH connection was lost before the content had "
                                                       "arrived whole on the host")
                                         : std::string(trim_ascii_space(result.stderr));
  auto held = run_operation(sweep + write_target(resolved) + std::string(kHeldNow), token);
  if (!held || held->exit_code != 0) {
    std::lock_guard lock(state_mutex_);
    left_behind_ += sweep;
    return fail("{} failed: {}; the host could not be asked afterwards, so the file is either as it was or "
                "{} whole (a file is only replaced by a complete copy): read it to see which",
                word, why, append ? "appended to" : "written");
  }
  const std::string now(trim_ascii_space(held->stdout));
  // An append changes the file from what it held; a write makes it the content.
  const bool made = append ? now != expected : now == remote::posix_cksum(content);
  if (made)
    return Replace::made;
  return fail("{} failed: {}; the file is unchanged", word, why);
}

Result<void> RemoteExecutor::write_file(std::string_view path, std::string_view content,
                                        const CancellationToken& token) {
  MORVANE_TRY(replace_on_host(MORVANE_TRY(resolve_path(path)), content, false, {}, token));
  return {};
}

Result<Replace> RemoteExecutor::replace_file(std::string_view path, std::string_view content,
                                             const std::optional<std::string>& expected,
                                             const CancellationToken& token) {
  return replace_on_host(MORVANE_TRY(resolve_path(path)), content, false,
                         expected ? remote::posix_cksum(*expected) : std::string("none"), token);
}

Result<void> RemoteExecutor::append_file(std::string_view path, std::string_view content,
                                         const CancellationToken& token) {
  const std::string resolved = MORVANE_TRY(resolve_path(path));
  auto held = MORVANE_TRY(run_operation(write_target(resolved) + std::string(kHeldNow), token));
  MORVANE_TRY(held.check_success("append"));
  const auto appended =
      MORVANE_TRY(replace_on_host(resolved, content, true, std::string(trim_ascii_space(held.stdout)), token));
  if (appended == Replace::file_changed)
    return fail_text("append failed: the file changed while the append was being made, so nothing was written; "
                     "append again");
  return {};
}

Result<std::vector<DirEntry>> RemoteExecutor::list_dir(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  // ls never prints a name with a slash before it, so the last line, "//" and ls's status, is no entry's.
  auto result =
      MORVANE_TRY(run_operation("cd -- " + shell_quote(resolved) + " && ls -1Ap; printf '\\n//%s\\n' \"$?\"", token));
  std::string_view text = result.stdout;
  const std::size_t end = text.rfind("\n//");
  const auto status = end == std::string_view::npos || !text.ends_with('\n')
                          ? std::nullopt
                          : parse_decimal<int>(text.substr(end + 3, text.size() - end - 4));
  if (!status || result.exit_code != 0)
    return fail("The listing of {} on the SSH workspace did not finish: {}", path,
                result.stderr.empty()
                    ? fmt::format("the command ended without its last line (exit code {})", result.exit_code)
                    : std::string(trim_ascii_space(result.stderr)));
  text = text.substr(0, end);
  if (*status != 0)
    return fail("ls failed (exit code {}): stderr={}, stdout_preview=\"{}\"", *status, result.stderr,
                utf8_prefix(text, 200));
  std::vector<DirEntry> entries;
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.empty() || line == "./" || line == "../")
      continue;
    if (line.ends_with('/')) {
      entries.push_back(DirEntry{std::string(line.substr(0, line.size() - 1)), true});
      continue;
    }
    while (!line.empty() && (line.back() == '*' || line.back() == '@' || line.back() == '|'))
      line.remove_suffix(1);
    entries.push_back(DirEntry{std::string(line), false});
  }
  return entries;
}

Result<void> RemoteExecutor::mkdir(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  auto result = MORVANE_TRY(run_operation("mkdir -p " + shell_quote(resolved), token));
  return result.check_success("mkdir");
}

Result<void> RemoteExecutor::remove(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  auto root = commands::remote_router::is_path_inside(settings_.working_dir, settings_.working_dir);
  if (resolved == settings_.working_dir || (root && resolved == *root))
    return fail_text("Refusing to delete the workspace root directory");
  // A path that is not there (not even as a dangling link) fails as it does on this machine.
  const std::string quoted = shell_quote(resolved);
  auto result =
      MORVANE_TRY(run_operation(fmt::format("if [ -e {0} ] || [ -L {0} ]; then rm -rf -- {0}; else echo 'No such file "
                                            "or directory' >&2; exit 1; fi",
                                            quoted),
                                token));
  return result.check_success("rm");
}

Result<void> RemoteExecutor::rename(std::string_view from, std::string_view to, const CancellationToken& token) {
  auto source = MORVANE_TRY(resolve_path(from));
  auto target = MORVANE_TRY(resolve_path(to));
  const std::string quoted_target = shell_quote(target);
  auto result = MORVANE_TRY(run_operation(
      fmt::format("mkdir -p -- \"$(dirname -- {0})\" && mv -- {1} {0}", quoted_target, shell_quote(source)), token));
  return result.check_success("mv");
}

Result<bool> RemoteExecutor::exists(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  auto result = MORVANE_TRY(run_operation("[ -e " + shell_quote(resolved) + " ] && echo yes || echo no", token));
  return trim_ascii_space(result.stdout) == "yes";
}

Result<std::string> RemoteExecutor::canonicalize(std::string_view path, const CancellationToken& token) {
  auto resolved = MORVANE_TRY(resolve_path(path));
  auto result = MORVANE_TRY(run_operation("cd " + shell_quote(resolved) + " && pwd", token));
  MORVANE_TRY(result.check_success("canonicalize"));
  return std::string(trim_ascii_space(result.stdout));
}

Result<ProgramOutput> RemoteExecutor::run_program(const std::vector<std::string>& argv,
                                                  std::optional<std::string> folder, std::chrono::seconds limit,
                                                  const CancellationToken& token) {
  (void)limit; // the read limit of every remote command applies
  if (argv.empty())
    return fail_text("No program to run", ErrorKind::not_started);
  touch();
  // The program's output begins with a "+" written only once the folder was entered and the program found, so a
  // program that never started is told apart from one that failed, whatever either writes.
  std::string command;
  if (folder)
    command = fmt::format("cd {} || exit 1; ", shell_quote(MORVANE_TRY(resolve_path(*folder))));
  const std::string program = shell_quote(argv.front());
  command += fmt::format("command -v {} >/dev/null 2>&1 || {{ echo {} >&2; exit 127; }}; printf +; exec", program,
                         shell_quote(argv.front() + ": command not found"));
  for (const auto& arg : argv)
    command += " " + shell_quote(arg);
  auto outcome = MORVANE_TRY(run(command, {}, exec_texts(), {}, token));
  ExecResult& result = outcome.result;
  if (!result.stdout.starts_with('+')) {
    std::string reason(trim_ascii_space(result.stderr.empty() ? result.stdout : result.stderr));
    if (result.exit_code == 1 || result.exit_code == 127)
      return fail_text(std::move(reason), ErrorKind::not_started);
    return fail_text(std::move(reason));
  }
  result.stdout.erase(0, 1);
  std::string ending =
      result.exit_code >= 0 ? fmt::format("exit status: {}", result.exit_code) : std::string("no exit status");
  return ProgramOutput{std::move(result.stdout), std::move(result.stderr), result.exit_code, std::move(ending)};
}

Result<ExecResult> RemoteExecutor::git(const std::vector<std::string>& args, std::optional<std::string> folder,
                                       const CancellationToken& token) {
  std::string directory = settings_.working_dir;
  if (folder) {
    auto resolved = MORVANE_TRY(resolve_path(*folder));
    directory = std::move(resolved);
  }
  // The environment of a local git run, set in the remote command line.
  std::string command = "cd " + shell_quote(directory) + " &&";
  for (const auto& [name, value] : kGitEnvironment)
    command += fmt::format(" {}={}", name, value);
  command += " git";
  for (const auto& arg : args)
    command += " " + shell_quote(arg);
  touch();
  auto outcome = MORVANE_TRY(run(command, {}, byte_texts(), {}, token));
  return std::move(outcome.result);
}

Result<void> RemoteExecutor::ping(const CancellationToken& token) {
  auto result = MORVANE_TRY(run_command("echo ok", token));
  if (result.exit_code != 0 || trim_ascii_space(result.stdout) != "ok")
    return fail("Ping failed: {}", result.stderr);
  return {};
}

Result<std::string> RemoteExecutor::startup_text(const CancellationToken& token) {
  auto outcome = MORVANE_TRY(run_operation(std::string(), {}, token));
  return std::move(outcome.host_text);
}

Result<void> RemoteExecutor::settle_working_dir(const CancellationToken& token) {
  if (!settings_.working_dir.empty())
    return {};
  auto home = MORVANE_TRY(run_command("printf '%s' \"$HOME\"", token));
  std::string folder(trim_ascii_space(home.stdout));
  if (home.exit_code != 0 || !folder.starts_with("/"))
    return fail_text("The remote home folder could not be found: $HOME is not an absolute path");
  settings_.working_dir = std::move(folder);
  return {};
}

Result<std::string> RemoteExecutor::detect_os(const CancellationToken& token) {
  auto lowered = [](std::string_view text) {
    std::string out(trim_ascii_space(text));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
  };
  auto uname = MORVANE_TRY(run_command("uname -s 2>/dev/null || echo unknown", token));
  std::string name;
  std::string system = lowered(uname.stdout);
  if (system == "linux")
    name = "linux";
  else if (system == "darwin")
    name = "macos";
  else if (system.find("freebsd") != std::string::npos || system.find("openbsd") != std::string::npos ||
           system.find("netbsd") != std::string::npos)
    name = "linux";
  else {
    auto ver = MORVANE_TRY(run_command("ver 2>/dev/null || echo unknown", token));
    name = lowered(ver.stdout).find("windows") != std::string::npos ? "windows" : "unknown";
  }
  std::lock_guard lock(state_mutex_);
  detected_os_ = name;
  return name;
}

Result<RemoteExecutor::Settings> remote_settings_of(const RemoteProfile& profile) {
  if (!profile.host)
    return fail_text("Remote profile missing host");
  if (!profile.user)
    return fail_text("Remote profile missing user");
  RemoteExecutor::Settings settings;
  settings.host = *profile.host;
  settings.user = *profile.user;
  settings.port = profile.port.value_or(22);
  settings.auth_method = profile.auth_method.value_or("key");
  settings.identity_file = profile.identity_file;
  if (!profile.working_dir)
    settings.working_dir = *profile.user == "root" ? std::string("/root") : "/home/" + *profile.user;
  else if (profile.working_dir->starts_with("/"))
    settings.working_dir = *profile.working_dir;
  settings.max_channels = static_cast<std::size_t>(profile.max_channels.value_or(0));
  settings.profile_id = profile.id;
  settings.command_paths_root = profile.working_dir;
  return settings;
}

// ---- key files ----

std::optional<std::string> default_identity_file() {
  auto home = paths::home_folder();
  if (!home)
    return std::nullopt;
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa", "id_dsa"}) {
    fs::path candidate = *home / ".ssh" / name;
    std::error_code error;
    if (fs::exists(candidate, error))
      return candidate.string();
  }
  return std::nullopt;
}

Result<std::string> validate_identity_file_path(std::string_view path) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error)
    return fail("Identity file path is invalid: {}", error.message());
  auto home = paths::home_folder();
  if (!home)
    return fail_text("Could not determine home directory");
  auto data = data_home(*home);
  if (starts_with_components(canonical, *home / ".ssh") || (data && starts_with_components(canonical, *data)))
    return canonical.string();
  return fail("Identity file must be within ~/.ssh/ for security. Got: {}. Please move the key to ~/.ssh/ or "
              "specify a key in that directory.",
              canonical.string());
}

namespace remote {

Result<std::string> identity_file_or_error(std::optional<std::string> path) {
  if (!path)
    return fail_text("No identity file specified and no default found");
  return std::move(*path);
}

} // namespace remote

} // namespace morvane::workspace_executor
