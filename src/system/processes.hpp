#pragma once

// The `port_check`, `process_list` and `kill_process` tools' bodies: ports, processes and signals through the
// workspace's executor.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspacePrograms;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

struct PortCheckResult {
  std::uint16_t port = 0;
  bool is_in_use = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> process_name;

  static constexpr std::string_view json_name = "PortCheckResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("port", &PortCheckResult::port), field("isInUse", &PortCheckResult::is_in_use),
                      field("pid", &PortCheckResult::pid), field("processName", &PortCheckResult::process_name)};
  }
  friend bool operator==(const PortCheckResult&, const PortCheckResult&) = default;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  float cpu_usage = 0;
  std::uint64_t memory_bytes = 0;
  std::string command;

  static constexpr std::string_view json_name = "ProcessInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("pid", &ProcessInfo::pid), field("name", &ProcessInfo::name),
                      field("cpuUsage", &ProcessInfo::cpu_usage), field("memoryBytes", &ProcessInfo::memory_bytes),
                      field("command", &ProcessInfo::command)};
  }
};

// Reads the listener of `port` from `lsof -sTCP:LISTEN` output (a header, then command name and pid) or, when the
// output is not lsof's, from `ss -tlnp` output (the pid after "pid=", no name).
PortCheckResult parse_port_listing(std::uint16_t port, std::string_view text);

// The listening TCP socket of `port` on the workspace's machine, found with lsof, or with ss where lsof cannot be
// started.
Result<PortCheckResult> port_check(std::uint16_t port, workspace_executor::WorkspacePrograms& executor,
                                   const CancellationToken& token = never_cancelled());

// How long the process list samples CPU time: two reads back to back would show 0 or noise.
inline constexpr std::chrono::milliseconds kCpuSampleInterval{200};

// The workspace machine's processes whose name or one argument holds `filter` (case ignored), the 50 largest by
// resident memory, with their share of a processor over an interval between two reads of the process table.
// Throws `Cancelled` during the interval.
Result<std::vector<ProcessInfo>> process_list(const std::optional<std::string>& filter,
                                              workspace_executor::WorkspacePrograms& executor,
                                              const CancellationToken& token = never_cancelled());

// Sends TERM (KILL when `force`) to one process of the workspace's machine. 0 (the caller's own group) and ids
// above 2147483647 (which kill reads as groups or "all") are refused before anything runs.
Result<void> kill_process(std::uint32_t pid, bool force, workspace_executor::WorkspacePrograms& executor,
                          const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
