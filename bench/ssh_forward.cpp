// SSH set-up and forwarding on the test sshd on 127.0.0.1: 1 GB read through a port forward against the same read
// through OpenSSH's `ssh -L`, and the connection test against `ssh -o BatchMode=yes <host> true`.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/programs.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/ssh_discovery.hpp"

// Compares RemoteExecutor's port forward and connection test with the ssh program doing the same
// jobs. In the gigabyte pair, a Source thread writes to whoever connects, the forward carries the
// bytes, and drain() reads them from the local end and counts them. The other pair times one
// connection test or one `ssh ... true` per iteration. world() builds the server, HOME and the
// source once, on first use, for all four. The environ declared here passes this process's
// environment, with that HOME, to the spawned ssh.
extern char** environ;

namespace {

using morvane::never_cancelled;
using morvane::test_support::run_program;
using morvane::test_support::SshServer;
using morvane::workspace_executor::RemoteExecutor;

constexpr std::size_t kGigabyte = std::size_t(1) << 30;

// Port and address are stored in network byte order. Port 0 is for bind, where it lets the kernel
// pick a free port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback server that writes 1 GB to each connection and closes it.
class Source {
public:
  // Binds to port 0 and then asks getsockname which port the kernel chose. port_ is set before the
  // thread starts, so port() is valid as soon as the constructor returns. SOCK_CLOEXEC keeps
  // spawned programs from inheriting the listener.
  Source() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // 1024 full blocks of 1 MiB make exactly kGigabyte, the total the benchmarks test for
      // equality.
      std::vector<char> block(1 << 20, 'x');
      for (;;) {
        // Connections are served one at a time; another waits in the backlog until the current one
        // is done. A failed accept ends the thread, which is how the destructor stops it.
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
          return;
        for (std::size_t sent = 0; sent < kGigabyte;) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
          // SIGPIPE would end the whole process.
          ssize_t n = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
          if (n <= 0)
            break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(client);
      }
    });
  }
  // Shutting down the listener makes a blocked accept return with an error, so the thread leaves
  // its loop and the join can finish.
  ~Source() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads a connection to 127.0.0.1:port to its end; the bytes read.
std::size_t drain(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(port);
  // Tries up to 100 times with 50 ms between, about 5 s in all. If none succeeds, the recv below
  // fails on the unconnected socket and the result is 0, which callers report as a short read.
  for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++i) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // `ssh -L` may still be starting
    // A socket whose connect failed can't be relied on for another try, so each attempt gets a new
    // one.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  // Both the end of the stream and an error stop the loop; only the total tells the caller whether
  // everything arrived.
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// Declaration order matters: home reads server.home(), so the server has to come first.
struct World {
  SshServer server;
  morvane::test_support::ScopedEnv home{"HOME", server.home().c_str()};
  Source source;

  // Leaves out the destination, so callers can add more options before it and a remote command
  // after it.
  std::vector<std::string> ssh_options() const {
    return {"-p", std::to_string(server.port()),
            "-i", server.ed25519_key().string(),
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=accept-new",
            "-o", "UserKnownHostsFile=" + (server.ssh_folder() / "known_hosts").string()};
  }
};

World& world() {
  static World instance;
  return instance;
}

void BM_ForwardGigabyte(benchmark::State& state) {
  RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = world().server.port();
  settings.user = world().server.user();
  settings.working_dir = world().server.workspace().string();
  auto executor = std::make_shared<RemoteExecutor>(settings);
  // The forward is set up before the timed loop. The port to read from is the one returned, not
  // the 0 passed in.
  auto local = executor->start_forward(world().source.port(), 0, never_cancelled());
  if (!local)
    throw std::runtime_error(local.error().message);
  for (auto _ : state)
    if (drain(*local) != kGigabyte)
      state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGigabyte));
  (void)executor->close(never_cancelled());
}

void BM_OpenSshForwardGigabyte(benchmark::State& state) {
  // For a source on port 40000 this gives `-L 40001:localhost:40000`: ssh listens on 40001 and the
  // server's side connects to 40000.
  const std::uint16_t local = static_cast<std::uint16_t>(world().source.port() + 1);
  std::vector<std::string> args = {"ssh", "-N", "-L",
                                   std::to_string(local) + ":localhost:" + std::to_string(world().source.port())};
  auto options = world().ssh_options();
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(world().server.user() + "@127.0.0.1");
  // These pointers refer to the strings inside args, so args must not change from here until the
  // spawn. The list ends in a null pointer, as posix_spawnp requires.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Kept so that the process can be terminated and reaped after the loop.
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "ssh", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start ssh");
  // The spawn returns before ssh is listening, so the first iteration also includes drain()'s
  // retries while it connects.
  for (auto _ : state)
    if (drain(local) != kGigabyte)
      state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGigabyte));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void BM_TestConnection(benchmark::State& state) {
  morvane::commands::ssh_discovery::TestConnectionParams params{"127.0.0.1", world().server.port(),
                                                                world().server.user(), "key", std::nullopt};
  for (auto _ : state)
    if (!morvane::commands::ssh_discovery::test_ssh_connection(params)->success)
      state.SkipWithError("the test failed");
}

// No control socket is given here, unlike in the shared-connection benchmarks, so each run covers
// process start, key exchange, login and the remote command.
void BM_OpenSshBatchMode(benchmark::State& state) {
  std::vector<std::string> argv = {"ssh"};
  auto options = world().ssh_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(world().server.user() + "@127.0.0.1");
  argv.push_back("true");
  for (auto _ : state)
    if (run_program(argv).exit_code != 0)
      state.SkipWithError("ssh failed");
}

// Fixed iteration counts bound the run: three iterations here move 3 GiB in total. Wall time is
// used because other threads and processes do much of the work.
BENCHMARK(BM_ForwardGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSshForwardGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TestConnection)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenSshBatchMode)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
