// Ports, processes and kill on both kinds of workspace: the lsof and ss listings as recorded, a loopback listener
// found, children found by their arguments or name and stopped, a busy one's processor share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "both_ways.hpp"
#include "system/processes.hpp"
#include "json/write.hpp"

namespace {

namespace sys = morvane::commands::system;

TEST(PortListings, BothOutputForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases{
      {"lsof",
       "COMMAND   PID USER   FD   TYPE  DEVICE SIZE/OFF NODE NAME\n"
       "python3 23320 root    3u  IPv4 4666222      0t0  TCP 127.0.0.1:3000 (LISTEN)\n",
       R"({"port":3000,"isInUse":true,"pid":23320,"processName":"python3"})"},
      {"lsof pid not a number", "COMMAND PID\nnode abc\n",
       R"({"port":3000,"isInUse":true,"pid":null,"processName":"node"})"},
      {"ss",
       "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
       "LISTEN 0      128        127.0.0.1:3000      0.0.0.0:*    users:((\"python3\",pid=23320,fd=3))\n",
       R"({"port":3000,"isInUse":true,"pid":23320,"processName":null})"},
      {"ss without process", "State Recv-Q\nLISTEN 0 128 [::]:3000 [::]:*\n",
       R"({"port":3000,"isInUse":true,"pid":null,"processName":null})"},
      {"ss other port only", "State Recv-Q\nLISTEN 0 128 0.0.0.0:30001 0.0.0.0:* users:((\"x\",pid=9,fd=3))\n",
       R"({"port":3000,"isInUse":false,"pid":null,"processName":null})"},
      {"ss header only", "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n",
       R"({"port":3000,"isInUse":false,"pid":null,"processName":null})"},
      {"nothing", "", R"({"port":3000,"isInUse":false,"pid":null,"processName":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(morvane::json::write_compact(sys::parse_port_listing(3000, c.text)), c.result);
  }
}

// A sleeping child the test owns, its argv[0] a marker nothing else on the machine has; its name is that of the
// program file, `sleep` or a link to it.
struct SleepChild {
  pid_t pid = -1;
  explicit SleepChild(const char* marker, const char* program = "sleep") {
    pid = ::fork();
    if (pid == 0) {
      ::execlp(program, marker, "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The signal that ended it, 0 when it exited.
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  ~SleepChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

class Processes : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(Processes);

TEST_P(Processes, ListsFindsAndStops) {
  // The marker begins with "-" and holds a quote; the odd name holds ") " as a stat line's name field may. Both
  // carry this process's id, since the same test on the other side may be running at once on this machine; the
  // name stays within the kernel's 15 characters.
  const std::string marker = "-Morvane'Marker" + std::to_string(::getpid());
  const std::string odd_name = "Mo) odd" + std::to_string(::getpid());
  const auto odd = local.path() / odd_name;
  std::filesystem::create_symlink("/usr/bin/sleep", odd);
  SleepChild graceful(marker.c_str());
  SleepChild forced(marker.c_str());
  SleepChild named(marker.c_str(), odd.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto everything = sys::process_list(std::nullopt, *executor);
  ASSERT_TRUE(everything.has_value()) << everything.error().message;
  EXPECT_LE(everything->size(), 50U);
  for (std::size_t i = 1; i < everything->size(); ++i)
    EXPECT_GE((*everything)[i - 1].memory_bytes, (*everything)[i].memory_bytes);

  // The filter ignores case and matches one argument (the marker is the children's argv[0], not their name).
  auto found = sys::process_list("-MORVANE'marker" + marker.substr(15), *executor);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 3U);
  std::multiset<std::string> names;
  std::set<pid_t> pids;
  for (const auto& process : *found) {
    names.insert(process.name);
    pids.insert(static_cast<pid_t>(process.pid));
    EXPECT_EQ(process.command, marker + " 300");
    EXPECT_GT(process.memory_bytes, 0U);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{odd_name, "sleep", "sleep"}));
  EXPECT_EQ(pids, (std::set<pid_t>{graceful.pid, forced.pid, named.pid}));
  // The name alone finds a process too.
  auto by_name = sys::process_list("mO) ODD" + odd_name.substr(7), *executor);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
  ASSERT_EQ(by_name->size(), 1U);
  EXPECT_EQ((*by_name)[0].pid, static_cast<std::uint32_t>(named.pid));

  ASSERT_TRUE(sys::kill_process(static_cast<std::uint32_t>(graceful.pid), false, *executor).has_value());
  EXPECT_EQ(graceful.reap(), SIGTERM);
  ASSERT_TRUE(sys::kill_process(static_cast<std::uint32_t>(forced.pid), true, *executor).has_value());
  EXPECT_EQ(forced.reap(), SIGKILL);

  for (std::uint32_t pid : {0U, 2147483648U, 4294967295U})
    EXPECT_EQ(sys::kill_process(pid, true, *executor).error().message,
              "Refusing to signal process " + std::to_string(pid) + ": a process id lies between 1 and 2147483647");
  auto gone = sys::kill_process(2147483647U, false, *executor);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("Failed to kill process 2147483647: ")) << gone.error().message;
}

TEST_P(Processes, CpuUseIsSampledOverAnInterval) {
  // This process's id keeps the other side's run of the same test, perhaps at once on this machine, out of it.
  const std::string marker = "MorvaneBusyLoop" + std::to_string(::getpid());
  pid_t busy = ::fork();
  if (busy == 0) {
    ::execlp("sh", marker.c_str(), "-c", "while :; do :; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto found = sys::process_list("morvanebusyloop" + marker.substr(15), *executor);
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 1U);
  // Back-to-back reads would show 0 for a process that spins the whole time; over an interval it has a share,
  // however small a loaded machine leaves it.
  EXPECT_GT((*found)[0].cpu_usage, 1.0F);
}

class Ports : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(Ports);

TEST_P(Ports, FindsALoopbackListener) {
  // Not inherited by the programs that look for it, which would list themselves as its holders too.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  auto listening = sys::port_check(port, *executor);
  ASSERT_TRUE(listening.has_value()) << listening.error().message;
  EXPECT_TRUE(listening->is_in_use);
  EXPECT_EQ(listening->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(listening->process_name.has_value());
  if (here()) {
    // A machine without lsof: ss finds the same listener, without its name.
    const auto bin = at("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/usr/bin/ss", bin / "ss");
    morvane::test_support::ScopedEnv path{"PATH", bin.c_str()};
    EXPECT_EQ(sys::port_check(port, *executor),
              (sys::PortCheckResult{port, true, static_cast<std::uint32_t>(::getpid()), std::nullopt}));
    std::filesystem::remove(bin / "ss");
    EXPECT_EQ(sys::port_check(port, *executor).error().message,
              "Failed to run lsof: No such file or directory (os error 2)");
  }
  ::close(socket);

  auto closed = sys::port_check(port, *executor);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (sys::PortCheckResult{port, false, std::nullopt, std::nullopt}));
}

} // namespace
