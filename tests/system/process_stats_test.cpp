// Which processes belong to the application, decided on fixed tables, and the live readers on this process.

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/process_stats.hpp"

// Checks which processes are attributed to the application, how they are named and how the memory
// report is laid out, all on invented values, and then reads the live system. The fixed tables
// make the rules for parents, arguments and start times exact. The live test can only check
// relations, such as a spawned child appearing in both lists, because real loads and sizes vary.
extern char** environ;

namespace morvane::commands::system {
namespace {

ProcessEntry entry(pid_t pid, pid_t parent, std::string name, std::uint64_t start, std::vector<std::string> args = {}) {
  ProcessEntry e;
  e.pid = pid;
  e.parent = parent;
  e.name = std::move(name);
  e.start_time = start;
  e.args = std::move(args);
  return e;
}

TEST(FindAppProcesses, DescendantsArgumentsAndWebEngineStartTimes) {
  ProcessTable table;
  // Process 201 belongs through its parent 200, and 300 because "--parent=12345" contains the
  // digits 123. Web engine processes go by start time: 1119 is 119 away from the application's
  // 1000 and counts, while 1120 and 880 are both 120 away and do not. Process 500 started at the
  // same moment but is no web engine.
  for (auto e : {entry(123, 1, "morvane", 1000), entry(200, 123, "child", 5000), entry(201, 200, "grandchild", 5000),
                 entry(300, 1, "helper", 5000, {"helper", "--parent=12345"}), entry(400, 1, "WebKitWebProcess", 1119),
                 entry(401, 1, "WebKitNetworkProcess", 1120), entry(402, 1, "WebKitGPUProcess", 880),
                 entry(403, 1, "webkitsomething", 0), entry(500, 1, "bash", 1000)})
    table.emplace(e.pid, e);
  EXPECT_EQ(find_app_processes(table, 123), (std::set<pid_t>{123, 200, 201, 300, 400}));

  // Without a start time of its own, only the tree and the arguments count.
  table[123].start_time = 0;
  EXPECT_EQ(find_app_processes(table, 123), (std::set<pid_t>{123, 200, 201, 300}));
  // The application's own pid is in the result even when the table is empty.
  EXPECT_EQ(find_app_processes({}, 77), (std::set<pid_t>{77}));
}

TEST(DisplayName, WebEngineRolesOnBothPlatformsFirstRuleWins) {
  // The fourth name contains both GPU and Networking, so it fixes the order of the rules: GPU is
  // tried first.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"WebKitWebProcess", false, "WebContent"},
      {"WebKitNetworkProcess", false, "Network"},
      {"WebKitGPUProcess", false, "GPU Process"},
      {"com.apple.WebKit.GPU+WebKit.Networking", false, "GPU Process"},
      {"morvane", true, "App [MAIN]"},
      {"helper", false, "helper"},
  };
  for (const auto& [name, main, shown] : cases)
    EXPECT_EQ(display_name(name, main), shown) << name;
}

TEST(MemoryStatsText, BlocksInOrderWithOwnMarks) {
  MemoryStatsResponse stats;
  stats.processes = {{42, "morvane", 3 * 1024 * 1024, 0, true, "morvane --headless", 100}};
  stats.total_rss_bytes = 3 * 1024 * 1024;
  stats.system_total_bytes = 8ull << 30;
  stats.system_used_bytes = 2ull << 30;
  stats.system_available_bytes = 6ull << 30;
  stats.our_pid = 42;
  stats.our_start_time = 100;
  // Both started at 101, so the start time does not tell them apart. Only the first has our pid,
  // 42, in its command line, and only it gets the tick.
  stats.debug_all_webkit = {{7, "WebKitWebProcess", 1024 * 1024, 0, false, "WebKitWebProcess 42", 101},
                            {8, "WebKitWebProcess", 1024 * 1024, 0, false, "other", 101}};
  // The total of 3 MB is about 0.003 GB, which two decimals show as 0.00.
  EXPECT_EQ(format_memory_stats(stats),
            "MEMORY BREAKDOWN\n1 total RSS (0.00 GB)\nSystem Memory: 2.0 GB / 8.0 GB (6.0 GB free)\n\n"
            "1. morvane [MAIN]\n   PID: 42 | RSS: 3.0 MB | Started: 100\n   morvane --headless\n\n"
            "Debug: All WebKit processes on system (2)\nOur PID: 42 | Started: 100\n\n"
            "WebKitWebProcess (PID: 7) ✓\n  1.0 MB | Started: 101\n  WebKitWebProcess 42\n\n"
            "WebKitWebProcess (PID: 8)\n  1.0 MB | Started: 101\n  other\n\n");
}

TEST(LiveStats, OwnProcessAndAChildAreCountedAndTheSummaryHasTwoLines) {
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t child = 0;
  // Must stop the test on failure: child would still be 0, and kill with pid 0 signals the
  // caller's whole process group.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  // Both readings are taken while the child is alive. It is killed and reaped before the checks,
  // so a failing one leaves no process behind.
  auto cpu = get_app_cpu_stats();
  auto memory = get_memory_stats();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto has = [](const auto& list, pid_t pid) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(pid); });
  };
  EXPECT_TRUE(has(cpu.processes, ::getpid()));
  EXPECT_TRUE(has(cpu.processes, child));
  EXPECT_EQ(cpu.process_count, cpu.processes.size());
  EXPECT_GT(cpu.system_total_bytes, 0u);
  EXPECT_TRUE(has(memory.processes, child));
  EXPECT_EQ(memory.our_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(memory.our_start_time, 1'600'000'000u);
  EXPECT_GT(memory.processes.front().memory_bytes, 0u);

  auto info = get_system_info();
  EXPECT_TRUE(info.starts_with("CPU Load: ")) << info;
  // The values change from run to run, so only the fixed text around them is compared.
  EXPECT_NE(info.find("%\nMemory Usage: "), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with(" GB)")) << info;
  EXPECT_TRUE(get_app_memory_stats_text().starts_with("MEMORY BREAKDOWN\n"));
}

} // namespace
} // namespace morvane::commands::system
