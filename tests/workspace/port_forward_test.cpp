// Port forwards through a real sshd on 127.0.0.1 to python3 servers on loopback, driven through the commands and the
// pool as the command table drives them: traffic both ways with half-closes, the refusals, a race for one port, the
// end of forwards with their executor, and the idle reaper while traffic flows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/workspace_profiles.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_app.hpp"
#include "workspace/pool.hpp"
#include "workspace/port_forwarding.hpp"
#include "workspace/remote_executor.hpp"

// Runs real TCP traffic through SSH port forwards and checks both the bytes that arrive and the
// table of forwards. A helper process prints the port it listens on, the fixture opens a forward
// to that port through the commands and the pool, and curl, a Python client or a raw socket then
// talks to the local end. The tests read the table back through the same commands, so an answer
// and the recorded state are compared with each other. The fixture's server, profile and pool are
// built in order and shared by the whole test body. The last test bypasses the pool and registers
// its own executor, because it needs a clock it can move.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace forwarding = morvane::commands::port_forwarding;
namespace profiles = morvane::user_settings::workspace_profiles;
using morvane::never_cancelled;
using morvane::test_support::CapturedLog;
using morvane::test_support::run_program;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempApp;
using morvane::test_support::write_file;
using morvane::workspace_executor::ExecutorPool;
using morvane::workspace_executor::RemoteExecutor;

// The servers behind the forwards: "http" serves a folder; "count" reads each connection to its end of file, then
// answers how many bytes came and closes.
constexpr const char* kServers = R"(
import functools, http.server, os, socket, sys, threading
# Ends with the test: its standard input closes when the test process goes, however it goes.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
if sys.argv[1] == 'http':
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    size = 0
    while chunk := connection.recv(65536):
        size += len(chunk)
    connection.sendall(b'got %d bytes' % size)
    connection.close()
)";

// Sends `size` bytes, closes its sending side, then prints what comes back until the end.
constexpr const char* kHalfCloser = R"(
import socket, sys
connection = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
connection.sendall(b'x' * int(sys.argv[2]))
connection.shutdown(socket.SHUT_WR)
answer = b''
while chunk := connection.recv(65536):
    answer += chunk
print(answer.decode(), end='')
)";

// A python3 server in the background for the test's lifetime; its port is its first line of output.
class Background {
public:
  // Starts the child with its standard input and output on pipes, then blocks until the first line
  // of output arrives. That line is printed after the server is bound, so a finished constructor
  // means the port can be used.
  explicit Background(std::vector<std::string> args) {
    int out[2], in[2];
    // Both pipes are close-on-exec so that another child started later does not inherit the write
    // end of this child's input. If one did, closing it here would no longer give this child its
    // end of file. The dup2 actions below make the child's own copies on 0 and 1, which survive
    // the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    // Reads byte by byte up to the line end. The parent has closed its copy of the write end, so a
    // child that dies before printing ends the loop with an empty line instead of a hang, and the
    // port becomes 0.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line.empty() ? "0" : line));
  }
  // The kill ends a child that is still serving, and the wait then collects it so that no zombie
  // is left for the rest of the run.
  ~Background() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// A failure comes back as text in place of the body, so a comparison with the expected file fails
// and shows curl's own error.
std::string curl(std::uint16_t port, const std::string& name) {
  auto result =
      run_program({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/" + name});
  return result.exit_code == 0 ? result.out : "curl failed: " + result.err;
}

// A port nothing listens on (bound, then closed).
std::uint16_t closed_port() {
  // The address is zeroed, so its port is 0 and the kernel picks a free one at the bind.
  // getsockname then reads back which one it was.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class PortForwardTest : public ::testing::Test {
protected:
  // Members are built in the order they are declared, and later ones read earlier ones: HOME
  // points into the server's home, the profile row needs the app and the server's port, and the
  // big file needs its folder path. Moving a member can make an initialiser read one that does not
  // exist yet.
  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  TempApp app;
  ExecutorPool pool;
  const std::string path = "/projects/forwarded";
  std::int32_t id = add_profile(path, "remote");
  fs::path site = server.workspace() / "site";
  std::string big = make_big();

  // Runs before the members are destroyed, so the pool's sessions are closed while the server, the
  // app and the HOME setting they use are still there.
  ~PortForwardTest() override { morvane::workspace_executor::pool::close_all(pool); }

  std::int32_t add_profile(const std::string& where, const std::string& type) {
    profiles::WorkspaceProfile profile;
    profile.path = where;
    profile.name = "p";
    profile.type = type;
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    return profiles::insert_profile(app.app, profile).value();
  }
  // Numbered lines make each part of the text different, so a lost, repeated or swapped block
  // shows up in a comparison. The loop stops at the first line that brings the text to 3,000,000
  // bytes or more.
  std::string make_big() {
    fs::create_directories(site);
    std::string text;
    for (int i = 0; text.size() < 3'000'000; ++i)
      text += "line " + std::to_string(i) + "\n";
    write_file(site / "big.txt", text);
    return text;
  }
  // Leaving out `local` passes no wish for a local port, which is a different input from an
  // explicit 0. The tests use both.
  morvane::Result<std::uint16_t> forward(std::uint16_t remote, std::optional<std::uint16_t> local = std::nullopt) {
    return forwarding::forward_port(app.app, pool, path, remote, local);
  }
  std::vector<std::pair<int, int>> listed() {
    std::vector<std::pair<int, int>> pairs;
    auto infos = forwarding::list_forwarded_ports(app.app, pool, path);
    EXPECT_TRUE(infos.has_value());
    // A failed listing is reported by the expectation above and then treated as empty, so the
    // helper returns normally and the caller's own check fails as well.
    for (const auto& info : infos.value_or(std::vector<forwarding::ForwardedPortInfo>{})) {
      EXPECT_EQ(info.status, "active");
      pairs.emplace_back(info.remote_port, info.local_port);
    }
    return pairs;
  }
};

TEST_F(PortForwardTest, TrafficBothWaysWithHalfCloses) {
  Background http({"python3", "-c", kServers, "http", site.string()});
  Background counter({"python3", "-c", kServers, "count"});
  EXPECT_TRUE(listed().empty()); // connects the workspace first

  auto web = forward(http.port());
  ASSERT_TRUE(web.has_value()) << web.error().message;
  EXPECT_NE(*web, 0);
  // An explicit 0 must also lead to a usable port, which the listing and the client runs below
  // confirm.
  auto count = forward(counter.port(), 0);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  std::vector<std::pair<int, int>> both = {{http.port(), *web}, {counter.port(), *count}};
  // The kernel chose both remote ports, so either may be the lower one. Pairs sort by their first
  // member, which is the remote port here.
  std::sort(both.begin(), both.end()); // listed by remote port
  EXPECT_EQ(listed(), both);

  // Several clients at once, each getting the whole file.
  std::vector<std::string> answers(4);
  std::vector<std::thread> clients;
  // Each thread writes to its own string, and the vector is not resized while they run, so the
  // references stay valid and no lock is needed. The results are read after the joins.
  for (auto& answer : answers)
    clients.emplace_back([&answer, port = *web] { answer = curl(port, "big.txt"); });
  for (auto& client : clients)
    client.join();
  for (const auto& answer : answers)
    EXPECT_TRUE(answer == big) << answer.substr(0, 200);

  // A client that sends its request and closes its sending side still hears the answer.
  for (const char* size : {"0", "5", "1000000"}) {
    // The counting server answers after it has seen the end of the input. A forward that turned
    // the client's half-close into a full close would lose the reply, and one that did not pass it
    // on would leave both sides waiting. With size 0 the end of file is the sole thing that
    // travels, and the answer is still "got 0 bytes".
    auto reply = run_program({"python3", "-c", kHalfCloser, std::to_string(*count), size});
    EXPECT_EQ(reply.out, std::string("got ") + size + " bytes") << reply.err;
  }
}

TEST_F(PortForwardTest, RefusalsLeaveTheTableAsItWas) {
  // Taken at debug level before the first connection, because the test later counts the lines
  // about new connections as well as the errors.
  auto& log = CapturedLog::of("app_lib::workspace_executor::remote", morvane::logger::Level::Debug);
  add_profile("/projects/local", "local");
  Background http({"python3", "-c", kServers, "http", site.string()});
  auto web = forward(http.port());
  ASSERT_TRUE(web.has_value());

  // This socket belongs to the test and not to a forward, so its port is taken from outside the
  // forward table. The case with `*web` covers a port held by a forward of the same workspace.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t taken = ntohs(address.sin_port);

  struct Case {
    std::function<morvane::Result<std::uint16_t>()> call;
    std::string failure;
  };
  // The calls are stored and run one by one in the loop below. Only the forward in `web` exists at
  // that point, and the listing after the loop must still show that one alone.
  const Case cases[] = {
      {[&] { return forward(http.port()); },
       "Remote port " + std::to_string(http.port()) + " is already being forwarded"},
      {[&] { return forward(7, *web); }, "Failed to bind local port: Address already in use (os error 98)"},
      {[&] { return forward(7, taken); }, "Failed to bind local port: Address already in use (os error 98)"},
      {[&] { return forwarding::forward_port(app.app, pool, "/projects/local", 7, std::nullopt); },
       "Not a remote workspace"},
      {[&] { return forwarding::forward_port(app.app, pool, "/projects/none", 7, std::nullopt); },
       "Not a remote workspace"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.failure;
    EXPECT_EQ(result.error().message, c.failure);
  }
  ::close(blocker);
  auto not_forwarded = forwarding::unforward_port(app.app, pool, path, 9);
  ASSERT_FALSE(not_forwarded.has_value());
  EXPECT_EQ(not_forwarded.error().message, "Remote port 9 is not being forwarded");
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int>>{{http.port(), *web}}));

  // Nothing listens behind the remote port: each connection is closed at once, the forward stays.
  const std::uint16_t dead = closed_port();
  // The forward is accepted although nothing answers at the far end, because the remote port is
  // tried when a client connects and not when the forward is made.
  auto to_nothing = forward(dead);
  ASSERT_TRUE(to_nothing.has_value());
  auto nothing = run_program({"python3", "-c", kHalfCloser, std::to_string(*to_nothing), "3"});
  // Either way of closing passes: a clean end gives an empty answer, and a reset stops the client
  // before it prints.
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_TRUE(log.contains("ERROR [ssh] Failed to open direct TCP channel: "));
  EXPECT_TRUE(log.contains("ERROR [ssh] Port forward connection error (remote:" + std::to_string(dead) +
                           "): Failed to open SSH forwarding channel"));

  // Unforwarded, the same local port can be taken again at once, while a connection made before keeps working.
  int before = ::socket(AF_INET, SOCK_STREAM, 0);
  // Reuses the structure filled for the blocker: family and loopback address still fit, and the
  // port alone is changed.
  address.sin_port = htons(*web);
  // connect() can succeed while the connection still waits in the kernel's queue. The count is
  // taken first and then watched for up to 5 seconds (250 times 20 ms), so that the forward has
  // accepted the connection before it is removed. Otherwise closing the listener could drop it.
  const auto accepted = log.matching("[ssh] Port forward: new connection from 127.0.0.1:").size();
  ASSERT_EQ(::connect(before, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 250 && log.matching("[ssh] Port forward: new connection from 127.0.0.1:").size() == accepted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(forwarding::unforward_port(app.app, pool, path, http.port()).has_value());
  auto again = forward(http.port(), *web);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *web);
  EXPECT_EQ(curl(*web, "big.txt").size(), big.size());
  // An HTTP/1.0 request makes the server close after its answer, so the receive loop below ends at
  // the end of the file. The headers come first, which is why the check looks at the end of the
  // reply.
  const std::string request = "GET /big.txt HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(before, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(before, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(got));
  ::close(before);
  EXPECT_TRUE(reply.ends_with(big)) << reply.size();
}

TEST_F(PortForwardTest, ARaceForOnePortKeepsTheAnsweredForward) {
  Background http({"python3", "-c", kServers, "http", site.string()});
  // Listing first logs the workspace in, so the racers meet at the forward table and not at the
  // login.
  ASSERT_TRUE(listed().empty());
  for (int round = 0; round < 5; ++round) {
    // The prefilled failure makes a racer that stored no result visible: its text matches neither
    // a success nor the expected refusal.
    std::vector<morvane::Result<std::uint16_t>> results(2, morvane::fail_text("not run"));
    std::vector<std::thread> racers;
    for (auto& result : results)
      racers.emplace_back([&] { result = forward(http.port()); });
    for (auto& racer : racers)
      racer.join();
    int won = 0;
    std::uint16_t port = 0;
    for (const auto& result : results) {
      if (result) {
        ++won;
        port = *result;
      } else {
        EXPECT_EQ(result.error().message, "Remote port " + std::to_string(http.port()) + " is already being forwarded");
      }
    }
    ASSERT_EQ(won, 1);
    // The listed local port must be the one the winner was told. If the loser's listener had
    // replaced it in the table, the caller would hold a port that the list does not know.
    EXPECT_EQ(listed(), (std::vector<std::pair<int, int>>{{http.port(), port}}));
    EXPECT_EQ(curl(port, "big.txt").size(), big.size());
    // Empties the table again so that the next round starts from the same state.
    ASSERT_TRUE(forwarding::unforward_port(app.app, pool, path, http.port()).has_value());
  }
}

TEST_F(PortForwardTest, ForwardsEndWithTheirExecutor) {
  Background counter({"python3", "-c", kServers, "count"});
  auto count = forward(counter.port());
  ASSERT_TRUE(count.has_value());
  int open = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*count);
  ASSERT_EQ(::connect(open, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The counter does not answer before the end of the input, and the test keeps its sending side
  // open. Nothing can therefore arrive on this socket until the session ends.
  ASSERT_EQ(::send(open, "abc", 3, 0), 3);

  pool.invalidate(id); // the profile was updated
  char buffer[64];
  EXPECT_LE(::recv(open, buffer, sizeof buffer, 0), 0); // the carried connection ended with the session
  ::close(open);
  // Listing logs in again with a new executor, and its table starts empty. The connect below then
  // shows that the old local port is closed and that the new session did not reopen it.
  EXPECT_TRUE(listed().empty());
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(refused);
}

// A clock the test moves by hand.
struct ManualClock {
  // The counter is shared and atomic: the returned function keeps its own reference to it, and the
  // executor may read the time from another thread while the test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [seconds = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load())); };
  }
  void advance(std::int64_t by) { *seconds += by; }
};

TEST_F(PortForwardTest, TheReaperSparesAForwardCarryingTraffic) {
  Background http({"python3", "-c", kServers, "http", site.string()});
  ManualClock clock;
  morvane::workspace_executor::RemoteExecutorOptions options;
  options.clock = clock.function();
  RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.working_dir = server.workspace().string();
  auto remote = std::make_shared<RemoteExecutor>(settings, options);
  auto local = remote->start_forward(http.port(), 0, never_cancelled());
  ASSERT_TRUE(local.has_value()) << local.error().message;
  auto& registry = morvane::workspace_executor::remote_executors();
  // The reaper works through this registry, so an executor built by hand must be entered to be
  // seen. The registry outlives the test, hence the removal at the end.
  registry.insert(9002, remote);

  // Ten idle minutes pass while a download runs: the traffic counts as use.
  clock.advance(700);
  // The download runs at second 700, which makes 700 the time of last use. The reaper then finds
  // no idle time, although 700 seconds have passed since the forward was started.
  EXPECT_EQ(curl(*local, "big.txt").size(), big.size());
  morvane::workspace_executor::pool::reap_idle();
  EXPECT_EQ(remote->list_forwards().size(), 1u);
  EXPECT_EQ(curl(*local, "big.txt").size(), big.size());

  // The clock now stands at 1400, 700 seconds after the last download. That is past the ten
  // minutes, so the session ends and its forward goes with it.
  clock.advance(700);
  morvane::workspace_executor::pool::reap_idle();
  EXPECT_TRUE(remote->list_forwards().empty());
  for (int i = 0; i < 100 && server.log_count("11: idle timeout") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.log_count("11: idle timeout"), 1) << server.log();
  registry.remove(9002);
}

} // namespace
