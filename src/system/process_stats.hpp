#pragma once

// What the machine and the application's own processes use: the two-line system summary, the memory of every
// process that belongs to the application (its own and the web view's service processes), and the CPU use the
// status bar polls every five seconds. Everything is read from /proc.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "json/record.hpp"

namespace morvane::commands::system {

// One process as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  // The executable's file name (comm cuts names at 15 characters), else comm.
  std::string name;
  std::vector<std::string> args;
  std::uint64_t start_time = 0; // Unix seconds; 0 when unknown
  std::uint64_t memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t cpu_ticks = 0; // user plus system time
};

using ProcessTable = std::map<pid_t, ProcessEntry>;

// Lower-case words that mark a web-engine process.
inline constexpr std::string_view kWebkitProcessWords[] = {"webkit", "webcontent", "com.apple.gpu",
                                                           "com.apple.network"};

// The processes of the application: itself, its descendants, any process naming its pid in an argument, and
// web-engine processes started less than 120 seconds from it.
std::set<pid_t> find_app_processes(const ProcessTable& table, pid_t own_pid);

// The status bar's name of a process: the web engine's service processes by their role, the own one as
// "App [MAIN]".
std::string display_name(std::string_view name, bool is_main);

struct MachineMemory {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
};

// Reads the whole process table, the machine's memory and its CPU counters.
class SystemReader {
public:
  SystemReader() { refresh(); }
  void refresh();
  const ProcessTable& processes() const { return table_; }
  const MachineMemory& memory() const { return memory_; }
  // Percent of the machine's CPU time spent busy between the last two refreshes.
  float cpu_load() const { return cpu_load_; }
  // Percent of one CPU the process used between the last two refreshes (0 for a new process).
  float cpu_percent(pid_t pid) const;

private:
  ProcessTable table_;
  std::map<pid_t, std::uint64_t> previous_ticks_;
  MachineMemory memory_;
  std::uint64_t busy_ = 0;
  std::uint64_t total_ = 0;
  float cpu_load_ = 0;
  double seconds_ = 0; // monotonic time of the last refresh
  double elapsed_ = 0; // between the last two refreshes
};

struct ProcessMemoryInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  bool is_main = false;
  std::string cmd;
  std::uint64_t start_time = 0;

  static constexpr std::string_view json_name = "ProcessMemoryInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("pid", &ProcessMemoryInfo::pid),
                      field("name", &ProcessMemoryInfo::name),
                      field("memory_bytes", &ProcessMemoryInfo::memory_bytes),
                      field("virtual_memory_bytes", &ProcessMemoryInfo::virtual_memory_bytes),
                      field("is_main", &ProcessMemoryInfo::is_main),
                      field("cmd", &ProcessMemoryInfo::cmd),
                      field("start_time", &ProcessMemoryInfo::start_time)};
  }
};

struct MemoryStatsResponse {
  std::vector<ProcessMemoryInfo> processes;
  std::uint64_t total_rss_bytes = 0;
  std::uint64_t system_total_bytes = 0;
  std::uint64_t system_used_bytes = 0;
  std::uint64_t system_available_bytes = 0;
  std::uint32_t our_pid = 0;
  std::uint64_t our_start_time = 0;
  std::vector<ProcessMemoryInfo> debug_all_webkit;

  static constexpr std::string_view json_name = "MemoryStatsResponse";
  static auto json_fields() {
    using morvane::json::field;
    using R = MemoryStatsResponse;
    return std::tuple{field("processes", &R::processes),
                      field("total_rss_bytes", &R::total_rss_bytes),
                      field("system_total_bytes", &R::system_total_bytes),
                      field("system_used_bytes", &R::system_used_bytes),
                      field("system_available_bytes", &R::system_available_bytes),
                      field("our_pid", &R::our_pid),
                      field("our_start_time", &R::our_start_time),
                      field("debug_all_webkit", &R::debug_all_webkit)};
  }
};

struct AppProcessCpuInfo {
  std::uint32_t pid = 0;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  bool is_main = false;

  static constexpr std::string_view json_name = "AppProcessCpuInfo";
  static auto json_fields() {
    using morvane::json::field;
    using R = AppProcessCpuInfo;
    return std::tuple{field("pid", &R::pid), field("name", &R::name), field("cpu_percent", &R::cpu_percent),
                      field("memory_bytes", &R::memory_bytes), field("is_main", &R::is_main)};
  }
};

struct AppCpuStatsResponse {
  float total_cpu_percent = 0;
  std::uint64_t total_rss_bytes = 0;
  float system_cpu_load = 0;
  std::uint64_t system_total_bytes = 0;
  std::uint64_t system_used_bytes = 0;
  std::uint32_t process_count = 0;
  std::vector<AppProcessCpuInfo> processes;

  static constexpr std::string_view json_name = "AppCpuStatsResponse";
  static auto json_fields() {
    using morvane::json::field;
    using R = AppCpuStatsResponse;
    return std::tuple{field("total_cpu_percent", &R::total_cpu_percent),
                      field("total_rss_bytes", &R::total_rss_bytes),
                      field("system_cpu_load", &R::system_cpu_load),
                      field("system_total_bytes", &R::system_total_bytes),
                      field("system_used_bytes", &R::system_used_bytes),
                      field("process_count", &R::process_count),
                      field("processes", &R::processes)};
  }
};

// "CPU Load: {:.2}%\nMemory Usage: {:.2}% ({:.2} GB / {:.2} GB)". The load is measured over a short pause: two
// readings at once would measure nothing.
std::string get_system_info();

MemoryStatsResponse get_memory_stats();
// Built from an already read table (the stats of `get_memory_stats`, given a reader).
MemoryStatsResponse memory_stats_from(const SystemReader& reader, pid_t own_pid);
std::string format_memory_stats(const MemoryStatsResponse& stats);
// The memory statistics as the text the model reads.
std::string get_app_memory_stats_text();

// Uses one reader for the whole process, so each call measures the time since the previous one.
AppCpuStatsResponse get_app_cpu_stats();
AppCpuStatsResponse cpu_stats_from(const SystemReader& reader, pid_t own_pid);

} // namespace morvane::commands::system
