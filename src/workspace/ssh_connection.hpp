#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/remote_text.hpp"

// One SSH connection (libssh), owned by a thread of its own: a libssh session must not be used by two threads, so
// every call below hands its work to that thread and waits for the answer. The thread serves every channel of the
// connection at once, so a long command never holds up another.

namespace morvane::workspace_executor::ssh {

// What arrives on an exec channel, in order.
struct ChannelEvent {
  enum class Kind { out, err, eof, exit_status, exit_signal, closed };
  Kind kind = Kind::closed;
  std::string data; // the bytes of out and err; the signal name of exit_signal
  int exit_status = 0;
  // On `closed`: the whole connection ended (the server went away), not just this channel.
  bool connection_gone = false;
};

class SshConnection;

// One session channel of a connection, owned by one caller. Dropping it closes the channel (the remote process is
// not signalled).
class SshChannel {
public:
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Sends an exec request for `command`, framed (remote::CommandFrame), and waits for the server's answer, at most
  // the connection's timeout; then `input` is written to the command's standard input as the server's window allows,
  // followed by end of file (at once when it is empty). The error text is the library's, or says the server did not
  // answer in time. `definitions`: whether the account's functions and aliases stay for the command.
  Result<void> exec(const std::string& command, std::string input, const CancellationToken& token,
                    remote::CommandFrame::Definitions definitions = remote::CommandFrame::Definitions::dropped);

  // The next event, or nullopt when `deadline` passes first. After `closed` (also sent when the connection ends)
  // nothing more comes. The output of an exec channel is the command's alone: what the host's shell printed before
  // the command is left out (see `host_text`).
  std::optional<ChannelEvent> next(std::chrono::steady_clock::time_point deadline, const CancellationToken& token);
  // What the host's shell printed before the command ran, as far as it has come.
  std::string host_text() const { return frame_ ? frame_->host_text() : std::string(); }

  // A forwarding channel's data towards the server: queued for the connection's thread, which sends it as the
  // server's window allows. Waits while more than a few hundred kilobytes are queued, so a fast local sender cannot
  // fill memory. Fails once the channel has closed.
  Result<void> write(std::string_view data, const CancellationToken& token);
  // End of file towards the server, after everything written so far.
  void send_eof();

  struct Slot;

private:
  friend class SshConnection;
  SshChannel(std::shared_ptr<void> connection_core, std::shared_ptr<Slot> slot);
  std::shared_ptr<void> core_;
  std::shared_ptr<Slot> slot_;
  // The owner's side of an exec channel: the frame of its command and the events it has made ready to hand out.
  std::optional<remote::CommandFrame> frame_;
  std::deque<ChannelEvent> ready_;
};

struct ChannelOpenFailure {
  // True when the connection itself is gone (as opposed to the server refusing one more channel).
  bool connection_gone = false;
  std::string detail;
};

class SshConnection {
public:
  struct Target {
    std::string host;
    std::uint16_t port = 22;
    // The limit of the TCP connection, of the handshake, of each wait during authentication, and of each wait for
    // the server's answer to a channel open or a command.
    std::chrono::seconds timeout{20};
  };
  // Decides on the server's host key: its type name and SSH wire form. Runs on the connection's thread after key
  // exchange and before anything is authenticated.
  using HostKeyCheck = std::function<bool(std::string_view key_type, std::string_view key_blob)>;

  // Connects, runs key exchange and checks the host key. The error text is the library's (or says the host key
  // was refused).
  static Result<std::shared_ptr<SshConnection>> open(Target target, HostKeyCheck check, const CancellationToken& token);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  enum class AuthStatus {
    accepted,
    key_not_loaded, // the key file cannot be read, is malformed, or is encrypted (no passphrase is used)
    failed,         // the request failed in the library
    rejected,       // the server answered no
  };
  struct AuthOutcome {
    AuthStatus status = AuthStatus::failed;
    // The library's error text; for `rejected`, the methods the server still accepts and whether the answer was a
    // partial success.
    std::string detail;
  };
  // Public-key authentication of `user` with the private key file at `key_path`. RSA keys sign with rsa-sha2-256
  // or rsa-sha2-512, whichever the server announces.
  AuthOutcome authenticate(const std::string& user, const std::string& key_path, const CancellationToken& token);

  // A session channel; waits for the server's answer. A server that does not answer within the connection's
  // timeout is taken for gone (a connection whose network was lost stays open until the system gives up on it).
  tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure> open_channel(const CancellationToken& token);
  // A "direct-tcpip" channel to `host`:`port` as seen from the server; waits for the server's answer as above.
  tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure>
  open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                    std::uint16_t originator_port, const CancellationToken& token);

  // Whether the private key file loads without a passphrase; the library's error text otherwise.
  static Result<void> check_private_key(const std::string& key_path);

  // False once the connection has ended (the peer closed it, the transport failed, or it was disconnected).
  bool connected() const;

  // Sends a disconnect (reason 11, by application) with `description` and ends the connection; waits for that at
  // most `limit`, after which the connection's thread finishes it alone.
  void disconnect(const std::string& description, std::chrono::milliseconds limit);

  struct Core;

private:
  explicit SshConnection(std::shared_ptr<Core> core);
  tl::expected<std::unique_ptr<SshChannel>, ChannelOpenFailure>
  open_slot_channel(std::shared_ptr<SshChannel::Slot> slot, const CancellationToken& token);
  std::shared_ptr<Core> core_;
};

} // namespace morvane::workspace_executor::ssh
