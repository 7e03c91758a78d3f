// The SSH executor against a real OpenSSH server on 127.0.0.1 (tests/support/sshd_server): logins and their
// refusals, host keys, commands with their caps and markers, files, reconnection and the idle reaper.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/pool.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/ssh_connection.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::CancellationToken;
using morvane::never_cancelled;
using morvane::test_support::read_file;
using morvane::test_support::run_program;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::write_file;
using morvane::workspace_executor::RemoteExecutor;
using morvane::workspace_executor::RemoteExecutorOptions;
using morvane::workspace_executor::Replace;

// Long outputs compared without printing them whole.
std::string summary(const std::string& text) {
  // Texts of up to 300 bytes are returned as they are. Longer ones become their length, their
  // first 100 and their last 200 bytes, so 250,000 letters turn into a line that starts with
  // "250000 bytes: ". Two summaries are equal when length, head and tail agree, and the tail is
  // where the markers stand.
  if (text.size() <= 300)
    return text;
  return std::to_string(text.size()) + " bytes: " + text.substr(0, 100) + " ... " + text.substr(text.size() - 200);
}

// A clock the test moves by hand.
struct ManualClock {
  // Held by a shared pointer so that the function handed to an executor and this object keep using
  // one counter, even if the function outlives the clock. It is atomic because an executor may ask
  // for the time on another thread.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [seconds = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load())); };
  }
  void advance(std::int64_t by) { *seconds += by; }
};

// A loopback relay in front of the server that holds what the server sends until it has been quiet for a moment,
// then passes it on in one write, so the client reads several of the server's packets at once: what a client on a
// loaded machine sees when its thread runs late. What the client sends goes on at once. `freeze` stands for a
// network lost without a word: from then on nothing passes either way, and new connections are never answered.
class BatchingRelay {
public:
  // Binds to port 0 and reads back the port the kernel chose. The thread starts last, when the
  // listener and both event descriptors exist, because it polls them from its first step.
  explicit BatchingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("the relay cannot listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    freeze_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~BatchingRelay() {
    // The order matters: the thread is told to stop and joined before the descriptors are closed.
    // Closing them first would let it poll numbers that are closed or already belong to something
    // else.
    signal(stop_);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
    ::close(freeze_);
  }
  BatchingRelay(const BatchingRelay&) = delete;
  BatchingRelay& operator=(const BatchingRelay&) = delete;
  std::uint16_t port() const { return port_; }
  void freeze() { signal(freeze_); }

private:
  // Adds 1 to the event counter. The relay never reads the counter back, so the descriptor stays
  // readable and the signal holds for each later poll, including one that starts after it was
  // given.
  static void signal(int fd) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // After a freeze the thread parks here with its sockets still open. Neither side sees a close,
  // and the kernel still completes new TCP connections from the listen queue while nobody serves
  // them, which is how a silent network looks to the client.
  void wait_for_stop() {
    pollfd stop{stop_, POLLIN, 0};
    ::poll(&stop, 1, -1);
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  // send() may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
  // turns a closed peer into an error return; without it SIGPIPE would end the whole test process.
  static bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One client at a time, until the stop signal.
  void serve() {
    for (;;) {
      // Waits for a client, a stop or a freeze. The last two are looked at before the accept, so a
      // client that arrives together with a freeze is left in the queue unanswered.
      pollfd waiting[] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}, {freeze_, POLLIN, 0}};
      ::poll(waiting, 3, -1);
      if (waiting[2].revents)
        wait_for_stop();
      if (waiting[1].revents || waiting[2].revents)
        return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(target_);
      bool stopped = false;
      // If the server cannot be reached, for instance while it is down, both sockets are closed
      // and the loop takes the next client. Only a stop seen inside relay() ends the thread from
      // here.
      if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        stopped = relay(client, server);
      ::close(server);
      if (client >= 0)
        ::close(client);
      if (stopped)
        return;
    }
  }
  // True when stopped, false when either side closed.
  bool relay(int client, int server) {
    std::string held;
    char buffer[65536];
    for (;;) {
      pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}, {freeze_, POLLIN, 0}};
      // With nothing held there is no deadline. Once bytes are held, 300 ms without traffic ends
      // the wait, and traffic from either side starts the count again. Server packets at 0, 100
      // and 200 ms therefore go out together at about 500 ms.
      int ready = ::poll(fds, 4, held.empty() ? -1 : 300);
      // Checked before data is moved, so what is held at the moment of a freeze is never
      // delivered, and what the client has just sent is not passed on either.
      if (fds[3].revents)
        wait_for_stop();
      if (fds[2].revents || fds[3].revents)
        return true;
      // A timeout can happen only while something is held, because the wait is endless otherwise.
      if (ready == 0) { // quiet: pass on what was held
        if (!send_all(client, held))
          return false;
        held.clear();
        continue;
      }
      if (fds[0].revents) {
        auto n = ::recv(client, buffer, sizeof buffer, 0);
        // The test for `n <= 0` stands first, so a failed read, which gives -1, is never converted
        // to a huge unsigned length.
        if (n <= 0 || !send_all(server, std::string(buffer, static_cast<std::size_t>(n))))
          return false;
      }
      if (fds[1].revents) {
        auto n = ::recv(server, buffer, sizeof buffer, 0);
        // The server has closed. What is still held is handed over first, or the client would lose
        // the end of the answer. The result of that send does not matter, since the connection
        // ends either way.
        if (n <= 0) {
          send_all(client, held);
          return false;
        }
        held.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_ = -1;
  int freeze_ = -1;
  std::thread thread_;
};

// A loopback relay in front of the server that passes everything on at once and can drop the link as a laptop's
// network or a VPN does: once armed, the connection it carries is closed (both sockets, the server's processes left
// alone) as soon as more than the given number of bytes has passed towards the server or towards the client. Later
// connections pass as before, so the client can connect again and look.
class DroppingRelay {
public:
  // Set up like the relay above, without the freeze descriptor: the port comes from the kernel,
  // and the thread starts once the descriptors it polls are there.
  explicit DroppingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("the relay cannot listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  // Stop, join, then close, so that the thread does not use a descriptor after it is gone.
  ~DroppingRelay() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  DroppingRelay(const DroppingRelay&) = delete;
  DroppingRelay& operator=(const DroppingRelay&) = delete;
  std::uint16_t port() const { return port_; }
  // Drops the current connection once more than `to_server` or `to_client` bytes have passed from now on.
  void drop_after(std::size_t to_server, std::size_t to_client) {
    // The test thread sets the limits while the relay thread counts against them, so both hold the
    // lock. Bytes that passed before this call do not count, and arming again replaces what was
    // left.
    std::lock_guard lock(mutex_);
    armed_ = {to_server, to_client};
  }
  int drops() const { return drops_.load(); }

private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static bool send_all(int fd, const char* bytes, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
      auto n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // True when `passed` more bytes towards `side` (0: the server, 1: the client) cross the armed limit.
  bool crosses(int side, std::size_t passed) {
    std::lock_guard lock(mutex_);
    if (!armed_)
      return false;
    auto& left = side == 0 ? armed_->first : armed_->second;
    if (passed <= left) {
      left -= passed;
      return false;
    }
    // One arming gives one drop. The next connection finds no limit and passes freely, which lets
    // a test repeat the same call over a link that holds.
    armed_.reset();
    return true;
  }
  void serve() {
    for (;;) {
      pollfd waiting[] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      ::poll(waiting, 2, -1);
      if (waiting[1].revents)
        return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(target_);
      bool stopped = false;
      if (client >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        stopped = relay(client, server);
      ::close(server);
      if (client >= 0)
        ::close(client);
      if (stopped)
        return;
    }
  }
  // True when stopped, false when either side closed or the link was dropped.
  bool relay(int client, int server) {
    char buffer[16384];
    for (;;) {
      // No timeout is needed here, since nothing is held back: bytes are passed on in the same
      // turn in which they are read.
      pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
      ::poll(fds, 3, -1);
      if (fds[2].revents)
        return true;
      // Side 0 carries bytes from the client to the server, side 1 the other way. The same
      // numbering selects the budget in crosses().
      for (int side = 0; side < 2; ++side) {
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        if (!fds[side].revents)
          continue;
        const auto n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0)
          return false;
        // The budget is checked before the chunk is sent, so the receiver never gets more than the
        // armed number of bytes. Returning false makes serve() close both sockets, which both ends
        // notice as a lost connection.
        if (crosses(side, static_cast<std::size_t>(n))) {
          ++drops_;
          return false;
        }
        if (!send_all(to, buffer, static_cast<std::size_t>(n)))
          return false;
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_ = -1;
  std::mutex mutex_;
  // The bytes still allowed to the server and to the client, or empty while no drop is armed.
  std::optional<std::pair<std::size_t, std::size_t>> armed_;
  std::atomic<int> drops_{0};
  std::thread thread_;
};

// What `call` returns, or nullopt when it had not returned after `limit` (its token is then cancelled).
template <class Call>
auto answered_within(std::chrono::seconds limit, Call call) -> std::optional<decltype(call(CancellationToken()))> {
  // The watchdog captures a copy of this token, and so can the call. Cancelling one copy is meant
  // to be seen through all of them, which the code relies on for ending both the call and the
  // watchdog.
  CancellationToken token;
  // Looks every 100 ms for the end of the time or for a cancelled token. That lets a call that
  // answers early end this thread soon, without sleeping through the whole limit.
  std::thread watchdog([token, limit] {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end && !token.cancelled();)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  std::optional<decltype(call(token))> result;
  try {
    // Runs on the calling thread, so the limit works only for a call that watches its token and
    // throws Cancelled. That exception leaves the result empty, and the caller reads the empty
    // result as no answer in time.
    result = call(token);
  } catch (const morvane::Cancelled&) {
  }
  // Cancelled in the normal case too, because this is what wakes the watchdog out of its loop.
  // Without it the join would wait for the full limit.
  token.cancel();
  watchdog.join();
  return result;
}

class RemoteExecutorTest : public ::testing::Test {
protected:
  // Declared first because the HOME setting below takes its value from it. The members are
  // destroyed in reverse, so the environment is restored before the server goes.
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  // Unset, so that the data folder is derived from HOME. The login test relies on this when it
  // uses a key under ~/.local/share/keys of the server's home.
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};

  RemoteExecutor::Settings settings() const {
    RemoteExecutor::Settings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.user = server.user();
    s.working_dir = server.workspace().string();
    return s;
  }
  // Gives a new executor without a session. Tests that call it twice get two separate logins, and
  // tests about sharing or reconnecting keep one object.
  std::unique_ptr<RemoteExecutor> executor(RemoteExecutorOptions options = {}) const {
    return std::make_unique<RemoteExecutor>(settings(), std::move(options));
  }
  // One that reaches the server through `relay`.
  template <class Relay>
  std::unique_ptr<RemoteExecutor> executor_through(const Relay& relay, RemoteExecutorOptions options = {}) const {
    // Only the port is changed, so the user, the folder and the checks are the same as on the
    // direct way.
    auto s = settings();
    s.port = relay.port();
    return std::make_unique<RemoteExecutor>(s, std::move(options));
  }
  std::string ws(const std::string& name) const { return (server.workspace() / name).string(); }
  // Counts over the server's whole log, so it covers all executors of the test. The tests use it
  // to show whether a session was kept or a new one was made.
  int logins() const { return server.log_count("Accepted publickey"); }
};

TEST_F(RemoteExecutorTest, LoginsAndTheirRefusals) {
  // A copy of a key that the server accepts. When it is refused, the reason can only be where the
  // file lies, not the key itself.
  const fs::path outside = server.home() / "outside";
  fs::create_directories(outside);
  fs::copy_file(server.ed25519_key(), outside / "key");
  // The folder name begins with the letters of ".ssh" but is another folder. It catches a check
  // that compares the start of the path as text and not folder by folder.
  fs::create_directories(server.home() / ".sshkeys");
  fs::copy_file(server.ed25519_key(), server.home() / ".sshkeys" / "key");
  // The link lies inside the permitted folder and its target does not. The expected message names
  // the target, so the check must follow the link before it decides.
  fs::create_symlink(outside / "key", server.ssh_folder() / "linked");
  fs::create_directories(server.home() / ".local" / "share" / "keys");
  fs::copy_file(server.ed25519_key(), server.home() / ".local" / "share" / "keys" / "key");
  // A sound key in a permitted place that the server has not been told about. It passes the local
  // checks and is turned down at the login.
  auto stranger = server.ssh_folder() / "id_stranger";
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}).exit_code, 0);
  const std::string must_be = "Identity file must be within ~/.ssh/ for security. Got: {}. Please move the key to "
                              "~/.ssh/ or specify a key in that directory.";
  auto must_be_in_ssh = [&](const fs::path& got) {
    std::string text = must_be;
    return text.replace(text.find("{}"), 2, got.string());
  };
  struct Case {
    std::string auth_method;
    std::optional<std::string> identity_file;
    std::string failure; // empty: logs in
  };
  // An empty identity means the same as none, so the default key files are tried. "Password" with
  // a capital is not taken for "password" and logs in with the key. A leading "~" is not expanded,
  // so "~/.ssh/id_rsa" is reported as not found although that file exists in the home folder.
  const Case cases[] = {
      {"key", std::nullopt, ""},
      {"key", "", ""},
      {"key", server.rsa_key().string(), ""},
      {"Password", server.rsa_key().string(), ""},
      {"key", (server.home() / ".local/share/keys/key").string(), ""},
      {"agent", std::nullopt, "SSH agent authentication is not yet supported. Please use a private key."},
      {"password", std::nullopt, "Password authentication is not yet supported. Please use a private key."},
      {"key", server.encrypted_key().string(), "Failed to load private key"},
      {"key", "~/.ssh/id_rsa", "Identity file not found: ~/.ssh/id_rsa"},
      {"key", (outside / "key").string(), must_be_in_ssh(outside / "key")},
      {"key", (server.ssh_folder() / "linked").string(), must_be_in_ssh(outside / "key")},
      {"key", (server.home() / ".sshkeys" / "key").string(), must_be_in_ssh(server.home() / ".sshkeys" / "key")},
      {"key", stranger.string(), "SSH authentication was rejected by the server. Check your credentials."},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.auth_method = c.auth_method;
    s.identity_file = c.identity_file;
    // A new executor for each case, so no case can succeed on the session of an earlier one.
    RemoteExecutor remote(s);
    auto connected = remote.connect(never_cancelled());
    if (c.failure.empty()) {
      EXPECT_TRUE(connected.has_value()) << c.auth_method << " " << c.identity_file.value_or("-") << ": "
                                         << connected.error().message;
      // connect() alone would pass with a session that cannot run anything, so a command round
      // trip follows.
      auto pinged = remote.ping(never_cancelled());
      EXPECT_TRUE(pinged.has_value()) << c.identity_file.value_or("-");
    } else {
      ASSERT_FALSE(connected.has_value()) << c.auth_method << " " << c.identity_file.value_or("-");
      EXPECT_EQ(connected.error().message, c.failure);
    }
  }
  // The rejected key's connection was ended with the reason the server logs (once it has read it).
  for (int i = 0; i < 150 && server.log_count("11: auth failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one: only the case with the unknown key got as far as a login the server turned down.
  EXPECT_EQ(server.log_count("11: auth failed"), 1);

  // Without any default key file.
  for (const char* name : {"id_ed25519", "id_rsa"})
    fs::rename(server.ssh_folder() / name, server.home() / name);
  // The keys now lie in the home folder itself, outside the folder where defaults are looked for.
  // The executor must say so and not search further.
  RemoteExecutor keyless(settings());
  auto connected = keyless.connect(never_cancelled());
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message, "No identity file specified and no default found");
}

TEST_F(RemoteExecutorTest, HostKeysFirstUsePinnedChangedRevoked) {
  const auto known_hosts = server.ssh_folder() / "known_hosts";
  const std::string name = "[127.0.0.1]:" + std::to_string(server.port());
  const std::string refused = "SSH connection failed. Check host, port, and network connectivity.";
  // Each call makes a new executor, so the known_hosts file is consulted afresh in each step of
  // this test.
  auto connect = [&] { return executor()->connect(never_cancelled()); };

  // First use: the key is added under "[host]:port", then checked against it.
  ASSERT_TRUE(connect().has_value());
  const std::string added = read_file(known_hosts);
  EXPECT_TRUE(added.starts_with(name + " ssh-ed25519 ")) << added;
  EXPECT_TRUE(connect().has_value());
  // A key that is already listed must not be added again, so the second connection leaves the file
  // byte for byte as it was.
  EXPECT_EQ(read_file(known_hosts), added);

  // Lines of OpenSSH's own tools, plain and hashed, for every key type of the server.
  auto scanned = run_program({"ssh-keyscan", "-p", std::to_string(server.port()), "127.0.0.1"});
  write_file(known_hosts, scanned.out);
  // Replaces the readable host names with hashes. If the lookup did not understand hashed names,
  // it would take the host for a new one and append a line, which the comparison of the file below
  // would show.
  ASSERT_EQ(run_program({"ssh-keygen", "-H", "-f", known_hosts.string()}).exit_code, 0);
  const std::string hashed = read_file(known_hosts);
  EXPECT_TRUE(connect().has_value());
  EXPECT_EQ(read_file(known_hosts), hashed);

  // Changed: the host is listed with another key only. Refused; the file stays as it was.
  auto other = server.home() / "other";
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}).exit_code, 0);
  std::string other_key = read_file(fs::path(other.string() + ".pub"));
  // A public key file reads "type key comment". Cutting at the last space drops the comment and
  // the line end, which leaves the form a known_hosts line needs behind the host name.
  const std::string changed = name + " " + other_key.substr(0, other_key.rfind(' ')) + "\n";
  write_file(known_hosts, changed);
  auto mismatch = connect();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message, refused);
  EXPECT_EQ(read_file(known_hosts), changed);

  // Revoked: refused even though another line lists the same key.
  const std::string revoked =
      "@revoked " + name + " " + server.host_key("ed25519") + "\n" + name + " " + server.host_key("ed25519") + "\n";
  write_file(known_hosts, revoked);
  auto refused_revoked = connect();
  ASSERT_FALSE(refused_revoked.has_value());
  EXPECT_EQ(read_file(known_hosts), revoked);

  // A line for another port does not count for this one: the key is added for this port.
  const std::string other_port = "[127.0.0.1]:" + std::to_string(server.port() + 1) + " " + other_key;
  write_file(known_hosts, other_port);
  EXPECT_TRUE(connect().has_value());
  EXPECT_NE(read_file(known_hosts).find(name + " ssh-ed25519 "), std::string::npos);
}

TEST_F(RemoteExecutorTest, ASilentServerFailsWithinTheConnectLimit) {
  // Listens but never accepts. The kernel completes the TCP connection from the queue, so the
  // client is connected and then waits for a greeting that does not come. The limit must therefore
  // cover the SSH handshake and not just the connect.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto s = settings();
  s.port = ntohs(address.sin_port);
  RemoteExecutorOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  RemoteExecutor silent(s, options);
  auto started = std::chrono::steady_clock::now();
  auto connected = silent.connect(never_cancelled());
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message, "SSH connection failed. Check host, port, and network connectivity.");
  // The limit is 1 second. The bound is much wider so that a busy machine does not fail the test,
  // while an endless wait or a long default still does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ::close(listener);
}

TEST_F(RemoteExecutorTest, CapsMarkersKilledAndTimedOutCommands) {
  RemoteExecutorOptions options;
  // Short, so that the commands below that sleep for 30 seconds reach it quickly. The expected
  // marker text contains the same number.
  options.read_limit = std::chrono::seconds(3);
  auto remote = executor(options);
  const std::string cut_200 = "\n\n[ERROR: Output truncated at 200KB. The file or command output exceeds the maximum "
                              "size. Use start_line/end_line parameters for targeted reads, or use search_files for "
                              "targeted searches.]";
  const std::string timed_out = "\n\n[ERROR: Command timed out after 3 seconds. Hung remote processes may continue "
                                "running until the SSH connection is closed.]";

  // 250,000 bytes against a limit of 200,000: the text is cut and the marker added. The exit code
  // is still 0, so the command ran to its end and the surplus was read and dropped.
  auto big = remote->run_command("head -c 250000 /dev/zero | tr '\\0' x", never_cancelled());
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(summary(big->stdout), summary(std::string(200000, 'x') + cut_200));
  EXPECT_EQ(big->exit_code, 0);

  // The same command through exec comes back whole, because the limit belongs to run_command.
  auto whole = remote->exec("head -c 250000 /dev/zero | tr '\\0' x", std::nullopt, {}, never_cancelled());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(summary(whole->stdout), summary(std::string(250000, 'x')));

  // Two-byte characters from an odd offset: the cut falls inside one and the text ends on a whole character.
  auto wide = remote->run_command("printf x; yes 'é' | tr -d '\\n' | head -c 300000", never_cancelled());
  ASSERT_TRUE(wide.has_value());
  ASSERT_TRUE(wide->stdout.ends_with(cut_200));
  std::string kept = wide->stdout.substr(0, wide->stdout.size() - cut_200.size());
  EXPECT_EQ(summary(kept), summary("x" + [] {
              std::string s;
              for (int i = 0; i < 99999; ++i)
                s += "é";
              return s;
            }()));

  // The error stream has a limit of its own and is cut at the same size. The marker still goes to
  // the standard output, which is otherwise empty here.
  auto errors = remote->run_command("head -c 250000 /dev/zero | tr '\\0' e >&2", never_cancelled());
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(errors->stderr.size(), 200000u);
  EXPECT_EQ(errors->stdout, cut_200);

  struct Case {
    const char* command;
    std::int32_t exit_code;
    std::string stdout;
  };
  // A command ended by a signal and one stopped by the time limit both give -1, and what they
  // printed before is kept. When both limits are hit, the marker for the size comes before the one
  // for the time.
  const Case cases[] = {
      {"exit 3", 3, ""},
      {"echo hi; kill -9 $$", -1, "hi\n"}, // an exit signal is no success
      {"echo start; sleep 30", -1, "start\n" + timed_out},
      {"head -c 250000 /dev/zero | tr '\\0' x; sleep 30", -1, std::string(200000, 'x') + cut_200 + timed_out},
  };
  for (const auto& c : cases) {
    auto result = remote->run_command(c.command, never_cancelled());
    ASSERT_TRUE(result.has_value()) << c.command;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.command;
    EXPECT_EQ(summary(result->stdout), summary(c.stdout)) << c.command;
  }

  // The read limit does not cost the session: the next command runs on it.
  auto after = remote->exec("echo again", std::nullopt, {}, never_cancelled());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->stdout, "again\n");
  // One login for all the commands above, including the two that ran into the time limit, so a
  // timeout closes at most its own channel.
  EXPECT_EQ(logins(), 1);
}

TEST_F(RemoteExecutorTest, ACommandWhoseWholeAnswerArrivesAtOnce) {
  // The server's acceptance of the command, its output, its exit status and the channel's close reach the client
  // in one read. Each command gets 30 seconds before the test gives up on it.
  BatchingRelay relay(server.port());
  RemoteExecutorOptions options;
  options.read_limit = std::chrono::seconds(30);
  auto remote = executor_through(relay, options);
  struct Case {
    const char* command;
    std::int32_t exit_code;
    std::string stdout;
  };
  // Three shapes of answer: a status without output, output with a status, and output followed by
  // a signal. In each of them the close of the channel may already be in the buffer when the
  // client first looks.
  const Case cases[] = {{"exit 3", 3, ""}, {"echo hi", 0, "hi\n"}, {"echo hi; kill -9 $$", -1, "hi\n"}};
  for (const auto& c : cases) {
    auto result = answered_within(std::chrono::seconds(30), [&](const CancellationToken& token) {
      return remote->run_command(c.command, token);
    });
    // There are two layers to open: the outer optional is empty when the call gave no answer in
    // time, and the inner result holds the executor's own error.
    ASSERT_TRUE(result.has_value()) << c.command << ": no answer within 30 seconds";
    ASSERT_TRUE(result->has_value()) << c.command << ": " << result->error().message;
    EXPECT_EQ((*result)->exit_code, c.exit_code) << c.command;
    EXPECT_EQ((*result)->stdout, c.stdout) << c.command;
  }
}

TEST_F(RemoteExecutorTest, AServerThatStopsAnsweringFailsWithinTheConnectLimit) {
  namespace ssh = morvane::workspace_executor::ssh;
  const std::string no_answer = "the server did not answer within 2 seconds";
  // A connection whose network is lost after a channel has opened: the command and the next channel open go
  // unanswered.
  BatchingRelay lost(server.port());
  // Works below the executor, directly on a connection with a limit of 2 seconds. The callback
  // accepts the host key without looking at known_hosts, which is not the subject here.
  auto opened = ssh::SshConnection::open(
      {"127.0.0.1", lost.port(), std::chrono::seconds(2)}, [](std::string_view, std::string_view) { return true; },
      never_cancelled());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto connection = std::move(*opened);
  ASSERT_EQ(connection->authenticate(server.user(), server.ed25519_key().string(), never_cancelled()).status,
            ssh::SshConnection::AuthStatus::accepted);
  // The channel must open before the freeze. After it, the command on this channel and the opening
  // of a second channel are two separate waits, and each has to end by its own limit.
  auto channel = connection->open_channel(never_cancelled());
  ASSERT_TRUE(channel.has_value()) << channel.error().detail;
  lost.freeze();
  // The outer limit of 30 seconds is only a safety net. An answer from the connection itself is
  // expected after about 2 seconds, and its text is compared to tell the two apart.
  auto sent = answered_within(std::chrono::seconds(30),
                              [&](const CancellationToken& token) { return (*channel)->exec("echo lost", {}, token); });
  ASSERT_TRUE(sent.has_value()) << "the command's wait did not end";
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().message, no_answer);
  auto another = answered_within(std::chrono::seconds(30),
                                 [&](const CancellationToken& token) { return connection->open_channel(token); });
  ASSERT_TRUE(another.has_value()) << "the channel's wait did not end";
  ASSERT_FALSE(another->has_value());
  // This flag separates a dead connection from a channel that was refused on a living one. The
  // second half of the test shows the executor reacting to the dead one by connecting again.
  EXPECT_TRUE(another->error().connection_gone);
  EXPECT_EQ(another->error().detail, no_answer);

  // The executor takes the unanswered channel for a lost connection, and the new one fails to connect.
  BatchingRelay relay(server.port());
  RemoteExecutorOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  auto remote = executor_through(relay, options);
  // Shows that the route through the relay works and leaves a live session behind, so the failure
  // after the freeze is due to the freeze alone.
  auto first = remote->run_command("echo first", never_cancelled());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->stdout, "first\n");
  relay.freeze();
  auto again = answered_within(std::chrono::seconds(30), [&](const CancellationToken& token) {
    return remote->run_command("echo again", token);
  });
  ASSERT_TRUE(again.has_value()) << "the command's wait did not end";
  ASSERT_FALSE(again->has_value());
  // Two waits follow each other here. The old session does not answer, so a new connection is
  // tried. The relay's listen queue still takes it, but no greeting comes. The caller therefore
  // sees the text of a failed connection and not that of the unanswered channel.
  EXPECT_EQ(again->error().message, "SSH connection failed. Check host, port, and network connectivity.");
}

TEST_F(RemoteExecutorTest, ExecStreamsWholeCharactersAndRefusesWhatCannotBeSent) {
  auto remote = executor();
  std::string streamed;
  int pieces = 0;
  // The pair takes 2 + 3 = 5 bytes and is shifted by the single "x", so blocks of usual sizes end
  // inside a character again and again. head takes 400,000 bytes of it, which is exactly 80,000
  // pairs, so the output itself ends whole.
  auto result = remote->exec(
      "printf x; yes 'ü€' | tr -d '\\n' | head -c 400000", std::nullopt,
      [&](std::string piece) {
        streamed += piece;
        ++pieces;
      },
      never_cancelled());
  ASSERT_TRUE(result.has_value());
  // More than one piece is needed for the test to mean something: with a single piece no character
  // could be split between two.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(summary(streamed), summary(result->stdout));
  // These three bytes are the replacement character that a decoder puts where a character is
  // broken. The output does not contain one, so finding it would mean that pieces were decoded
  // separately.
  EXPECT_EQ(streamed.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split between pieces";

  auto here = remote->exec("pwd", std::nullopt, {}, never_cancelled());
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->stdout, server.workspace().string() + "\n");
  fs::create_directories(server.workspace() / "sub dir");
  // A relative folder is taken from the workspace root, and the space in its name must reach the
  // remote shell as part of one word.
  auto sub = remote->exec("pwd", "sub dir", {}, never_cancelled());
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->stdout, ws("sub dir") + "\n");

  auto outside = remote->exec("pwd", "/tmp", {}, never_cancelled());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "Path '/tmp' is outside the workspace root '" + server.workspace().string() + "'");
  // The length is given because the text holds a zero byte, at which a plain literal would end: 6
  // + 1 + 15 bytes are 22. The call has to refuse the whole command, and the missing file shows
  // that its second half did not run.
  auto nul = remote->exec(std::string("echo a\0; touch nul-ran", 22), std::nullopt, {}, never_cancelled());
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(fs::exists(server.workspace() / "nul-ran"));

  EXPECT_EQ(remote->detect_os(never_cancelled()).value_or(""), "linux");
  // Asked after detect_os, because this call takes no token and gives what the earlier one found
  // out.
  EXPECT_EQ(remote->detected_os().value_or(""), "linux");
  // No separator stands between the port and the folder, since the folder is an absolute path and
  // brings its own slash.
  EXPECT_EQ(remote->label(),
            "ssh:" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) + server.workspace().string());
}

std::string sha256_of(const std::string& bytes) {
  auto result = run_program({"sha256sum"}, bytes);
  // The tool prints 64 hexadecimal digits and then the file name, so only the digits are kept. It
  // runs on this side, which gives a sum that did not pass through the executor.
  return result.out.substr(0, 64);
}

TEST_F(RemoteExecutorTest, LargeNonAsciiFilesTravelWhole) {
  auto remote = executor();
  std::string megabyte;
  while (megabyte.size() < 1'000'000)
    megabyte += "Größe ≠ size — 日本語 ";
  // Adds a zero byte and two bytes that are not valid UTF-8. The explicit length of 15 (3 + 12)
  // keeps the text from ending at the zero, and the file must arrive as bytes and not as text.
  megabyte += std::string("\0\xff\xfe binary tail", 15);
  // Neither folder exists yet, so the write also has to create the missing parents, one of them
  // with a space in its name.
  ASSERT_TRUE(remote->write_file("deep/new folder/big.txt", megabyte, never_cancelled()).has_value());
  auto sum = remote->exec("sha256sum 'deep/new folder/big.txt'", std::nullopt, {}, never_cancelled());
  ASSERT_TRUE(sum.has_value());
  // Compares sums made on both sides. Reading the file back would not do, since reads are cut at
  // 200,000 bytes.
  EXPECT_EQ(sum->stdout.substr(0, 64), sha256_of(megabyte));

  std::string medium;
  // A little over 150,000 bytes stays below the limit for reads, so the text must come back whole
  // and not be marked as cut. The 300,000 bytes further down lie above it.
  while (medium.size() < 150'000)
    medium += "čšž 漢字 ";
  write_file(server.workspace() / "medium.txt", medium);
  auto read = remote->read_file_checked("medium.txt", never_cancelled());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->cut);
  EXPECT_EQ(summary(read->content), summary(medium));

  std::string large(300'000, 'a');
  write_file(server.workspace() / "large.txt", large);
  auto cut = remote->read_file_checked("large.txt", never_cancelled());
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->cut);
  // The marker is kept apart from the file's text; the plain read gives both, the marker last.
  EXPECT_EQ(summary(cut->content), summary(std::string(200'000, 'a')));
  EXPECT_TRUE(cut->markers.starts_with("\n\n[ERROR: Output truncated at 200KB.")) << cut->markers;
  auto plain = remote->read_file("large.txt", never_cancelled());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, cut->content + cut->markers);
}

TEST_F(RemoteExecutorTest, WritesReplaceWholeKeepPermissionsAndFollowLinks) {
  auto remote = executor();
  const fs::path script = server.workspace() / "run.sh";
  write_file(script, "old");
  ::chmod(script.c_str(), 0750);
  ASSERT_TRUE(remote->write_file("run.sh", "#!/bin/sh\n", never_cancelled()).has_value());
  EXPECT_EQ(read_file(script), "#!/bin/sh\n");
  // The content is replaced, yet the mode stays 0750. A new file put in the old one's place would
  // otherwise get default permissions, and the script could no longer be run.
  EXPECT_EQ(morvane::test_support::mode_of(script) & 0777, 0750u);

  fs::create_directories(server.workspace() / "real");
  write_file(server.workspace() / "real" / "target.txt", "before");
  fs::create_symlink("real/target.txt", server.workspace() / "link.txt");
  // The link has a relative target. The write must go to the file behind it, because putting a new
  // file at the link's own name would turn the link into a plain file and leave the target old.
  ASSERT_TRUE(remote->write_file("link.txt", "through", never_cancelled()).has_value());
  EXPECT_TRUE(fs::is_symlink(server.workspace() / "link.txt"));
  EXPECT_EQ(read_file(server.workspace() / "real" / "target.txt"), "through");

  // An empty content still has to make a file: sending nothing must not be mistaken for having
  // nothing to do.
  ASSERT_TRUE(remote->write_file("empty.txt", "", never_cancelled()).has_value());
  EXPECT_TRUE(fs::exists(server.workspace() / "empty.txt"));
  EXPECT_EQ(fs::file_size(server.workspace() / "empty.txt"), 0u);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(server.workspace()))
    EXPECT_EQ(entry.path().filename().string().find(".morvane-write"), std::string::npos);
}

TEST_F(RemoteExecutorTest, FileOperationsAndHostileNames) {
  auto remote = executor();
  const std::string root = server.workspace().string();
  // Each name holds something a shell would act on if it were not quoted: quotes, a command
  // substitution, a separator, a line break, backticks and a variable. Some of them would create a
  // file called "pwned", which the test looks for afterwards.
  const std::vector<std::string> hostile = {"it's here.txt", "$(touch pwned).txt", "a;sudo touch pwned",
                                            "line\nbreak",   "back`tick`",         "dq\"x\" $HOME"};
  for (const auto& name : hostile) {
    ASSERT_TRUE(remote->write_file(name, "content of " + name, never_cancelled()).has_value()) << name;
    // Read directly from the disk, so the file must have exactly this name there. A name changed
    // in the same way by the write and the read would otherwise go unnoticed.
    EXPECT_EQ(read_file(server.workspace() / name), "content of " + name) << name;
    EXPECT_EQ(remote->read_file(name, never_cancelled()).value_or(""), "content of " + name) << name;
    EXPECT_TRUE(remote->exists(name, never_cancelled()).value_or(false)) << name;
    ASSERT_TRUE(remote->rename(name, name + ".moved", never_cancelled()).has_value()) << name;
    EXPECT_TRUE(fs::exists(server.workspace() / (name + ".moved"))) << name;
    ASSERT_TRUE(remote->remove(name + ".moved", never_cancelled()).has_value()) << name;
  }
  EXPECT_FALSE(fs::exists(server.workspace() / "pwned"));
  EXPECT_FALSE(fs::exists(server.home() / "pwned"));

  ASSERT_TRUE(remote->mkdir("a/b/c", never_cancelled()).has_value());
  // Made a second time on purpose: a folder that already exists counts as success.
  ASSERT_TRUE(remote->mkdir("a/b/c", never_cancelled()).has_value());
  write_file(server.workspace() / "a" / ".hidden", "h");
  auto listed = remote->list_dir("a", never_cancelled());
  ASSERT_TRUE(listed.has_value());
  // Hidden entries are part of the listing, "." and ".." are not, and the names come in order:
  // ".hidden" before "b".
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, ".hidden");
  EXPECT_FALSE((*listed)[0].is_dir);
  EXPECT_EQ((*listed)[1].name, "b");
  EXPECT_TRUE((*listed)[1].is_dir);
  // The stand-by value has one entry, so a failed call does not pass for an empty folder.
  EXPECT_TRUE(remote->list_dir("a/b/c", never_cancelled())
                  .value_or(std::vector<morvane::workspace_executor::DirEntry>{{"x", false}})
                  .empty());
  auto not_folder = remote->list_dir("a/.hidden", never_cancelled());
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_TRUE(not_folder.error().message.starts_with("ls failed (exit code ")) << not_folder.error().message;

  EXPECT_EQ(remote->canonicalize("a/b/../b", never_cancelled()).value_or(""), root + "/a/b");
  // Canonicalizing works on folders here. A file gives an error and not a path, even though it
  // exists.
  auto file_canonical = remote->canonicalize("a/.hidden", never_cancelled());
  ASSERT_FALSE(file_canonical.has_value());
  EXPECT_TRUE(file_canonical.error().message.starts_with("canonicalize failed: "));
  // The fallback is the wrong answer, so both a failed call and a false "exists" make the check
  // fail.
  EXPECT_FALSE(remote->exists("missing", never_cancelled()).value_or(true));
  // A missing path fails to be removed, as on this machine.
  auto not_removed = remote->remove("missing", never_cancelled());
  ASSERT_FALSE(not_removed.has_value());
  EXPECT_EQ(not_removed.error().message, "rm failed: No such file or directory\n");

  auto missing = remote->read_file("missing.txt", never_cancelled());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cat failed (exit code 1): stderr=cat: " + root +
                                         "/missing.txt: No such file or directory\n, stdout_preview=\"\"");

  // Several spellings of one folder. The refusal has to be decided on the resolved path, since a
  // comparison of the text would let "." or a trailing slash through to a recursive delete.
  for (const std::string& path : {std::string("."), std::string(""), root, root + "/", root + "//"}) {
    auto refused = remote->remove(path, never_cancelled());
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().message, "Refusing to delete the workspace root directory");
  }
  EXPECT_TRUE(fs::exists(server.workspace() / "a"));
  // The last path starts inside the workspace and leaves it by its second "..", so looking at the
  // beginning of the path is not enough.
  for (const std::string& path : {std::string("../x"), std::string("/tmp/x"), std::string("a/../../x")}) {
    auto refused = remote->write_file(path, "x", never_cancelled());
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_TRUE(refused.error().message.find("is outside the workspace root") != std::string::npos);
  }
  EXPECT_EQ(remote->resolve_path("../x").error().message,
            "Path '" + root + "/../x' is outside the workspace root '" + root + "'");
  // Eleven bytes with two zero bytes between dots. If the zeros were dropped after the check, the
  // rest would read "a/../../x" and lead out of the workspace, so such a path is refused as a
  // whole.
  EXPECT_FALSE(remote->resolve_path(std::string("a/.\0./.\0./x", 11)).has_value());

  ASSERT_TRUE(remote->git({"init", "-q"}, std::nullopt, never_cancelled()).has_value());
  // The name has quotes and a command substitution, and the next call must read it back unchanged.
  // Each argument therefore has to arrive at git as a single word.
  ASSERT_TRUE(remote->git({"config", "user.name", "Name With 'Quotes' $(x)"}, std::nullopt, never_cancelled()));
  auto name = remote->git({"config", "user.name"}, std::nullopt, never_cancelled());
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->stdout, "Name With 'Quotes' $(x)\n");
  // git ran and failed, which is a result with an exit code. An error is kept for a command that
  // could not be run at all.
  auto failing = remote->git({"rev-parse", "no-such-ref"}, "a", never_cancelled());
  ASSERT_TRUE(failing.has_value());
  EXPECT_NE(failing->exit_code, 0);
  EXPECT_TRUE(remote->ping(never_cancelled()).has_value());
}

// Every operation answers the command's own output, on both streams, and the file written is the bytes sent: the
// host's start-up text is told apart and named by the empty command alone.
TEST(ChattyHostExecutor, AnswersOnlyWhatTheCommandsWrote) {
  // Not part of the fixture, because the server needs a start-up script when it is created. The
  // environment and settings are therefore built here in the same order.
  SshServer server(SshServer::Options{.startup_script = morvane::test_support::kChattyStartupScript});
  ScopedEnv home{"HOME", server.home().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.working_dir = server.workspace().string();
  RemoteExecutor remote(settings);
  const auto token = never_cancelled();

  auto greeting = remote.startup_text(token);
  ASSERT_TRUE(greeting.has_value()) << greeting.error().message;
  // The greeting's third line has a line end here and the shell's warning follows it. Each of
  // these texts must be missing from the answers of the operations that follow.
  EXPECT_EQ(*greeting, "Welcome to the test host\nload average: 0.42\nno line end\n"
                       "bash: warning: setlocale: LC_ALL: cannot change locale\n");

  auto both = remote.run_command("printf out; printf err >&2; exit 4", token);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->stdout, "out");
  EXPECT_EQ(both->stderr, "err");
  EXPECT_EQ(both->exit_code, 4);
  std::string streamed;
  auto executed = remote.exec(
      "printf 'a\nb'", std::nullopt, [&](std::string piece) { streamed += piece; }, token);
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->stdout, "a\nb");
  EXPECT_EQ(streamed, "a\nb");
  std::vector<std::string> lines;
  const morvane::workspace_executor::StreamSink sink{[&](morvane::workspace_executor::Stream, const std::string& line) {
                                                       lines.push_back(line);
                                                       return true;
                                                     },
                                                     [] {}};
  auto run = remote.run_streamed({"echo one; echo two >&2", {}}, std::nullopt, std::nullopt, sink, token);
  ASSERT_TRUE(run.has_value());
  // The two lines come from different streams, and their order of arrival is not fixed, so they
  // are sorted before the comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

  const std::string bytes = "first line\n\xFF\x00 bytes\nlast";
  ASSERT_TRUE(remote.write_file("f.bin", bytes, token).has_value());
  EXPECT_EQ(read_file(server.workspace() / "f.bin"), bytes);
  ASSERT_TRUE(remote.write_file("f.txt", "one\ntwo\n", token).has_value());
  EXPECT_EQ(remote.read_file("f.txt", token).value_or("ERR"), "one\ntwo\n");
  // The start-up text has several lines, so it would change this count if it were mixed in. The
  // size below is that of "one", "two" and their line ends: 8 bytes.
  EXPECT_EQ(remote.count_lines("f.txt", token).value_or(0), 2u);
  EXPECT_EQ(remote.stat("f.txt", token).value_or(morvane::workspace_executor::FileStat{}).size, 8u);
  EXPECT_TRUE(remote.exists("f.txt", token).value_or(false));
  EXPECT_EQ(remote.canonicalize(".", token).value_or(""), server.workspace().string());
  auto listed = remote.list_dir(".", token);
  ASSERT_TRUE(listed.has_value());
  // The two files written above and nothing else, so no greeting line was taken for an entry.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(remote.ping(token).has_value());
  EXPECT_EQ(remote.detect_os(token).value_or(""), "linux");
  auto status = remote.git({"status", "--porcelain"}, std::nullopt, token);
  ASSERT_TRUE(status.has_value());
  // 128 is the status git gives for a fatal error, here a folder without a repository. The error
  // text must begin with git's own words, without the shell's warning in front.
  EXPECT_EQ(status->exit_code, 128);
  EXPECT_TRUE(status->stderr.starts_with("fatal: not a git repository")) << status->stderr;
  auto program = remote.run_program({"printf", "%s", "x"}, std::nullopt, std::chrono::seconds(10), token);
  ASSERT_TRUE(program.has_value()) << program.error().message;
  EXPECT_EQ(program->stdout, "x");
}

// A write, a patch's replace and an append of a few hundred KB whose link drops part-way: the file is the old one
// byte for byte, the answer says so, and the write's temporary file is gone; on a link that holds, the same call
// makes the new file.
TEST_F(RemoteExecutorTest, ADroppedLinkLeavesTheOldFileAndSaysSo) {
  DroppingRelay relay(server.port());
  auto remote = executor_through(relay);
  const fs::path file = server.workspace() / "settings.json";
  std::string old_text, new_text;
  // 400 short lines make 6,580 bytes, while the new text below comes to 349,780. A drop after
  // 100,000 bytes therefore falls well inside the transfer, and old and new content cannot be
  // confused.
  for (int line = 0; line < 400; ++line)
    old_text += "  \"key" + std::to_string(line) + "\": " + std::to_string(line) + ",\n";
  for (int line = 0; line < 12'000; ++line)
    new_text += "  \"entry" + std::to_string(line) + "\": \"value " + std::to_string(line) + "\",\n";
  const std::string lost = "the SSH connection was lost before the content had arrived whole on the host; the file "
                           "is unchanged";
  struct Case {
    const char* name;
    std::function<morvane::Result<void>()> write;
    std::string made;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"write", [&] { return remote->write_file("settings.json", new_text, never_cancelled()); }, new_text,
       "write failed: " + lost},
      {"replace",
       [&]() -> morvane::Result<void> {
         // The answer of replace_file says whether the file was replaced. It is left aside here so
         // that the three cases share one signature, and an error is passed on to the caller.
         MORVANE_TRY(remote->replace_file("settings.json", new_text, old_text, never_cancelled()));
         return {};
       },
       new_text, "write failed: " + lost},
      {"append", [&] { return remote->append_file("settings.json", new_text, never_cancelled()); }, old_text + new_text,
       "append failed: " + lost},
  };
  for (const auto& c : cases) {
    // Puts the old text back, since the successful second call of the case before has changed the
    // file.
    write_file(file, old_text);
    // Makes sure a session is up before the limit is armed. The bytes of a login would otherwise
    // be counted, or the drop could hit the wrong part of the exchange.
    ASSERT_TRUE(remote->ping(never_cancelled()).has_value()) << c.name;
    const int drops = relay.drops();
    // Limits the way to the server alone: the largest possible number for the other way is never
    // used up.
    relay.drop_after(100'000, std::numeric_limits<std::size_t>::max());
    auto dropped = c.write();
    // Shows that the failure came from this drop and not from something else. The limit is gone
    // after one drop, so a silent second try would have gone through and the call would not report
    // a failure.
    EXPECT_EQ(relay.drops(), drops + 1) << c.name;
    ASSERT_FALSE(dropped.has_value()) << c.name;
    EXPECT_EQ(dropped.error().message, c.refusal) << c.name;
    EXPECT_EQ(summary(read_file(file)), summary(old_text)) << c.name;
    for (const auto& entry : fs::directory_iterator(server.workspace()))
      EXPECT_EQ(entry.path().filename().string().find(".morvane-write"), std::string::npos) << c.name;

    // The same call again, now on a link that holds. It has to connect anew, and for the append
    // the result is the old text plus one copy of the new, so nothing of the first try was left in
    // the file.
    auto held = c.write();
    ASSERT_TRUE(held.has_value()) << c.name << ": " << held.error().message;
    EXPECT_EQ(summary(read_file(file)), summary(c.made)) << c.name;
  }
}

// A folder listing and a walk whose link drops part-way fail, saying why, instead of answering the part that came.
TEST_F(RemoteExecutorTest, AListingCutByADroppedLinkSaysItDidNotFinish) {
  DroppingRelay relay(server.port());
  auto remote = executor_through(relay);
  const fs::path many = server.workspace() / "many";
  fs::create_directories(many);
  // The names alone add up to 115,890 bytes, far more than the 30,000 that are let through to the
  // client, so both operations are cut in the middle of their answer.
  for (int i = 0; i < 3000; ++i)
    write_file(many / ("a-file-with-a-rather-long-name-" + std::to_string(i) + ".txt"), "");
  struct Case {
    const char* name;
    std::function<morvane::Result<std::size_t>()> count;
  };
  const std::vector<Case> cases = {
      {"list_dir",
       [&]() -> morvane::Result<std::size_t> {
         // Both cases are reduced to a number of entries. An answer with part of the folder would
         // show up as a success with a count below 3,000.
         return MORVANE_TRY(remote->list_dir("many", never_cancelled())).size();
       }},
      {"walk_files",
       [&]() -> morvane::Result<std::size_t> {
         std::size_t files = 0;
         MORVANE_TRY(remote->walk_files(
             "many", {},
             [&](const morvane::workspace_executor::WalkedFile&) {
               // The walk hands over one file at a time, so some may have been counted before the
               // link drops. The count is returned only if the walk itself ended well.
               ++files;
               return true;
             },
             never_cancelled()));
         return files;
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(remote->ping(never_cancelled()).has_value()) << c.name;
    // This time the limit is on the way to the client. The ping before it has used up the traffic
    // of the login, so the bytes counted belong to the listing.
    relay.drop_after(std::numeric_limits<std::size_t>::max(), 30'000);
    auto cut = c.count();
    ASSERT_FALSE(cut.has_value()) << c.name << " answered " << *cut << " entries";
    EXPECT_NE(cut.error().message.find("on the SSH workspace did not finish"), std::string::npos)
        << c.name << ": " << cut.error().message;
    EXPECT_NE(cut.error().message.find("The SSH connection was lost"), std::string::npos)
        << c.name << ": " << cut.error().message;
    // A second run on the open link gives the full number, which also shows that the executor has
    // recovered from the loss.
    EXPECT_EQ(c.count().value_or(0), 3000u) << c.name;
  }
}

// A write that runs past the read limit names the limit, and the late write is stopped: the file stays as it was
// after the host's command has ended. The host's `cat` waits for the test before it takes its input.
TEST(SlowHostWrites, AWritePastTheTimeLimitIsStoppedAndSaysSo) {
  morvane::test_support::TempFolder bin{"morvane-slow-cat"};
  const fs::path gate = bin.path() / "gate";
  // The substitute waits only when called without arguments, which is how `cat` copies its
  // standard input to a file. With a file name it goes straight on to the real program, so reads
  // are not slowed down.
  write_file(bin.path() / "cat", "#!/bin/sh\nif [ $# -eq 0 ]; then while [ -e '" + gate.string() +
                                     "' ]; do sleep 0.05; done; fi\nexec /bin/cat \"$@\"\n");
  fs::permissions(bin.path() / "cat", fs::perms::owner_all);
  // The folder with the substitute is searched first on the host, so the commands of the executor
  // find it under the plain name `cat`.
  SshServer server(SshServer::Options{.path_first = bin.path().string()});
  ScopedEnv home{"HOME", server.home().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.working_dir = server.workspace().string();
  RemoteExecutorOptions options;
  // The gate stays closed for longer than this, because the test opens it only after the write has
  // returned. The limit is therefore sure to be what ends the call.
  options.read_limit = std::chrono::seconds(2);
  RemoteExecutor remote(settings, options);
  const fs::path file = server.workspace() / "notes.txt";
  write_file(file, "old\n");
  write_file(gate, "");

  auto late = remote.write_file("notes.txt", "new\n", never_cancelled());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "write failed: the time limit of 2 seconds ran out before the content had arrived "
                                  "whole on the host, and the write was stopped; the file is unchanged");
  // Lets the waiting `cat` go on. If the write had merely been given up on this side, it would
  // finish now and replace the file.
  fs::remove(gate);
  // The host's command names the file; once it has ended nothing can replace the file any more.
  EXPECT_TRUE(morvane::test_support::processes_gone(file.string())) << "the late write did not end";
  // Looked at after the host's processes have ended. An earlier look could find the old text
  // simply because the late write had not got that far.
  EXPECT_EQ(read_file(file), "old\n");
  for (const auto& entry : fs::directory_iterator(server.workspace()))
    EXPECT_EQ(entry.path().filename().string().find(".morvane-write"), std::string::npos);
}

// On an account whose start-up file sets -e, -u, noclobber and pipefail and defines a `cd` that lists the folder
// and an `ls` that adds a line, every operation answers as on a plain host.
TEST(StrictHostExecutor, AnswersAsOnAPlainHost) {
  // Needs a server with its own start-up script, so it stands outside the fixture and builds its
  // settings itself.
  SshServer server(SshServer::Options{.startup_script = morvane::test_support::kStrictStartupScript});
  ScopedEnv home{"HOME", server.home().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.working_dir = server.workspace().string();
  RemoteExecutor remote(settings);
  const auto token = never_cancelled();
  const std::string folder = server.workspace().string();

  // noclobber: a file is written over, twice.
  ASSERT_TRUE(remote.write_file("f.txt", "one\n", token).has_value());
  // The second write is the one that matters: with noclobber set, a plain redirection onto an
  // existing file fails.
  ASSERT_TRUE(remote.write_file("f.txt", "two\n", token).has_value());
  ASSERT_TRUE(remote.append_file("f.txt", "three\n", token).has_value());
  EXPECT_EQ(read_file(server.workspace() / "f.txt"), "two\nthree\n");
  EXPECT_EQ(remote.read_file("f.txt", token).value_or("ERR"), "two\nthree\n");
  fs::create_directories(server.workspace() / "sub");
  auto listed = remote.list_dir(".", token);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // The file and the folder. The extra line of the account's own `ls` would make a third entry.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(remote.canonicalize("sub", token).value_or(""), folder + "/sub");
  // With -u the unset variable would end the shell, and with -e the `false` would. The expected
  // text shows neither in force for the user's command, and the folder is printed once, without
  // the listing of the account's `cd`.
  auto executed = remote.exec("pwd; echo \"[$not_set]\"; false; echo after", "sub", {}, token);
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->stdout, folder + "/sub\n[]\nafter\n");
  std::vector<std::string> lines;
  const morvane::workspace_executor::StreamSink sink{[&](morvane::workspace_executor::Stream, const std::string& line) {
                                                       lines.push_back(line);
                                                       return true;
                                                     },
                                                     [] {}};
  ASSERT_TRUE(remote.run_streamed({"pwd", {}}, std::nullopt, std::nullopt, sink, token).has_value());
  // A single line: a `cd` that prints the folder's content would put more lines in front of it.
  EXPECT_EQ(lines, std::vector<std::string>{folder});
  ASSERT_TRUE(remote.git({"init", "-q"}, std::nullopt, token).has_value());
  auto status = remote.git({"status", "--porcelain"}, "sub", token);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0) << status->stderr;
  // The empty folder "sub" is not listed because git does not track folders. The path is given
  // from the top of the repository, although the command ran in "sub".
  EXPECT_EQ(status->stdout, "?? f.txt\n");
  auto program = remote.run_program({"pwd"}, "sub", std::chrono::seconds(10), token);
  ASSERT_TRUE(program.has_value()) << program.error().message;
  EXPECT_EQ(program->stdout, folder + "/sub\n");
}

// A replace made against what the caller read writes only while the file still holds it, here and over SSH; a file
// that changed (or appeared) is left exactly as it is.
TEST_F(RemoteExecutorTest, AReplaceWritesOnlyOverTheFileThatWasRead) {
  morvane::test_support::TempFolder here{"morvane-replace-here"};
  morvane::workspace_executor::LocalExecutor local(here.path().string());
  auto remote = executor();
  struct Case {
    const char* name;
    // No value means that the file does not exist. An empty string is a file without content, and
    // the two are kept apart in both columns.
    std::optional<std::string> there;
    std::optional<std::string> expected;
    bool written;
  };
  // "same size" has 4 bytes on both sides, so comparing lengths is not enough. "grown" begins with
  // the expected text, so comparing only as many bytes as were read is not enough either.
  const std::vector<Case> cases = {
      {"as read", "a\nb\n", "a\nb\n", true},
      {"grown", "a\nb\nc\n", "a\nb\n", false},
      {"same size", "a\nx\n", "a\nb\n", false},
      {"emptied", "", "a\nb\n", false},
      {"absent as read", std::nullopt, std::nullopt, true},
      {"appeared", "new\n", std::nullopt, false},
      {"gone", std::nullopt, "a\nb\n", false},
  };
  // Both executors run through the common base class, with the same table, so a difference in
  // behaviour between the local and the remote one fails here.
  for (auto* executor : {static_cast<morvane::workspace_executor::WorkspaceExecutor*>(&local),
                         static_cast<morvane::workspace_executor::WorkspaceExecutor*>(remote.get())}) {
    const fs::path root = executor == &local ? here.path() : server.workspace();
    for (const auto& c : cases) {
      const fs::path file = root / "f.txt";
      // Removing a file that is not there is no error, so each case starts clean whatever the one
      // before has left.
      fs::remove(file);
      if (c.there)
        write_file(file, *c.there);
      auto replaced = executor->replace_file("f.txt", "patched\n", c.expected, never_cancelled());
      // Finding a changed file is a normal answer and not an error. The value tells whether the
      // replacement was made.
      ASSERT_TRUE(replaced.has_value()) << executor->label() << " " << c.name << ": " << replaced.error().message;
      EXPECT_EQ(*replaced == Replace::made, c.written) << executor->label() << " " << c.name;
      if (c.written) {
        EXPECT_EQ(read_file(file), "patched\n") << executor->label() << " " << c.name;
        continue;
      }
      // Also covers the file that was gone: a refused replace must not create it.
      EXPECT_EQ(fs::exists(file), c.there.has_value()) << executor->label() << " " << c.name;
      if (c.there)
        EXPECT_EQ(read_file(file), *c.there) << executor->label() << " " << c.name;
    }
  }
}

TEST_F(RemoteExecutorTest, ReconnectsAfterTheServerRestarts) {
  auto remote = executor();
  ASSERT_TRUE(remote->exec("true", std::nullopt, {}, never_cancelled()).has_value());
  server.stop();
  server.start();
  // The executor still holds the session from before the restart. It has to notice that this one
  // is dead, log in again and run the command, without an error reaching the caller.
  auto again = remote->exec("echo back", std::nullopt, {}, never_cancelled());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->stdout, "back\n");
  // One login before the restart and one after it, so the recovery took a single new session.
  EXPECT_EQ(logins(), 2);
}

TEST_F(RemoteExecutorTest, OperationsAtOnceShareOneConnection) {
  auto remote = executor();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  // No session exists yet, so the six threads ask for one at about the same time. The short sleep
  // keeps their commands running side by side. They are counted atomically because the threads
  // finish in no fixed order.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      auto result = remote->exec("sleep 0.2; echo ok", std::nullopt, {}, never_cancelled());
      if (result && result->stdout == "ok\n")
        ++succeeded;
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(succeeded.load(), 6);
  // The first to come must log in while the others wait for that session. Without that, up to six
  // logins would appear here.
  EXPECT_EQ(logins(), 1);
}

TEST_F(RemoteExecutorTest, TheReaperEndsIdleSessionsOnly) {
  ManualClock clock;
  RemoteExecutorOptions options;
  options.clock = clock.function();
  // Shared ownership is needed because the registry keeps the executor too, and the reaper reaches
  // it there while the test goes on using it.
  auto remote = std::make_shared<RemoteExecutor>(settings(), options);
  ASSERT_TRUE(remote->exec("true", std::nullopt, {}, never_cancelled()).has_value());
  auto& registry = morvane::workspace_executor::remote_executors();
  registry.insert(9001, remote);

  clock.advance(590);
  morvane::workspace_executor::pool::reap_idle();
  // At second 590 the session has been spared. This command also sets the time of last use to 590,
  // from which the next wait is counted.
  ASSERT_TRUE(remote->exec("true", std::nullopt, {}, never_cancelled()).has_value());
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(server.log_count("idle timeout"), 0);

  // The clock now reads 1191, which is 601 seconds after the last command, just past the ten
  // minutes. The 590 seconds before were just short of them.
  clock.advance(601);
  morvane::workspace_executor::pool::reap_idle();
  // sshd logs the disconnect once it has read it.
  for (int i = 0; i < 100 && server.log_count("11: idle timeout") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.log_count("11: idle timeout"), 1) << server.log();
  // A reaped executor stays usable: the next command simply logs in again, which is the second
  // login counted below.
  ASSERT_TRUE(remote->exec("true", std::nullopt, {}, never_cancelled()).has_value());
  EXPECT_EQ(logins(), 2);
  // The registry is shared by the whole process, so the entry is taken out to keep later tests
  // from meeting this executor.
  registry.remove(9001);
}

} // namespace
