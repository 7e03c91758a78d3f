/*
 * Finds the listener of a port, lists processes with their CPU share and signals one process, all
 * through the workspace's executor. The port check parses lsof's table and turns to ss only when
 * lsof could not be started; both parsers fill the same result record. The process list takes two
 * readings of the process table around a pause and turns the growth in CPU ticks into a percentage
 * before it sorts and cuts. No state is kept between calls.
 */
#include "system/processes.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "system/command_safety.hpp"
#include "system/dev_program.hpp"
#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::size_t kProcessListLimit = 50;

// The upper bound is the largest signed 32-bit value, so an id that passes also fits a signed pid.
Result<void> check_pid(std::uint32_t pid) {
  if (pid == 0 || pid > 2147483647)
    return fail("Refusing to signal process {}: a process id lies between 1 and 2147483647", pid);
  return {};
}

// `lowered_filter` must already be in lower case, since only the entry's side is lowered here.
// Arguments are searched one by one, so "run dev" does not match the two arguments `run` and
// `dev`. An empty filter matches every process.
bool matches(const workspace_executor::ProcessEntry& entry, const std::string& lowered_filter) {
  if (lower_unicode(entry.name).find(lowered_filter) != std::string::npos)
    return true;
  return std::any_of(entry.args.begin(), entry.args.end(), [&](const std::string& arg) {
    return lower_unicode(arg).find(lowered_filter) != std::string::npos;
  });
}

// lsof's table: past the header, the first line with a command name and a process id.
PortCheckResult lsof_listener(std::uint16_t port, const std::vector<std::string_view>& lines) {
  // Starting at 1 skips the header; with no lines or a header alone the loop never runs and the
  // port counts as free.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split_ascii_space(lines[i]);
    if (fields.size() >= 2)
      return PortCheckResult{port, true, parse_decimal<std::uint32_t>(fields[1]), std::string(fields[0])};
  }
  return PortCheckResult{port, false, std::nullopt, std::nullopt};
}

} // namespace

PortCheckResult parse_port_listing(std::uint16_t port, std::string_view text) {
  PortCheckResult result{port, false, std::nullopt, std::nullopt};
  const auto lines = split_lines(text, LineEnd::dropped);
  if (lines.empty())
    return result;
  // lsof's table opens with its COMMAND column; anything else is ss's listing, whose data lines also have many
  // fields but no command name in the first.
  if (trim_ascii_space(lines.front()).starts_with("COMMAND"))
    return lsof_listener(port, lines);
  // The colon guards the left side: port 80 is not found at the end of `:8080`.
  const std::string needle = fmt::format(":{}", port);
  for (std::string_view line : lines) {
    bool found = false;
    for (std::size_t at = line.find(needle); at != std::string_view::npos && !found; at = line.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      found = after == line.size() || !(line[after] >= '0' && line[after] <= '9');
    }
    if (!found)
      continue;
    result.is_in_use = true;
    // ss omits the process of a socket the user may not inspect, so a line without "pid=" still
    // means in use, just without a pid.
    if (const std::size_t pid_at = line.find("pid="); pid_at != std::string_view::npos) {
      const std::string_view digits = line.substr(pid_at + 4);
      // For `pid=4242,fd=23` the length is 4. If the digits run to the end of the line the search
      // gives npos, which min cuts to the remaining size.
      const std::size_t length = std::min(digits.find_first_not_of("0123456789"), digits.size());
      result.pid = parse_decimal<std::uint32_t>(digits.substr(0, length));
    }
    return result;
  }
  return result;
}

Result<PortCheckResult> port_check(std::uint16_t port, workspace_executor::WorkspacePrograms& executor,
                                   const CancellationToken& token) {
  // -P and -n keep ports and addresses numeric; -sTCP:LISTEN leaves out connected TCP sockets,
  // which do not occupy the port as a server does.
  auto run = executor.run_program({"lsof", "-i", fmt::format(":{}", port), "-P", "-n", "-sTCP:LISTEN"}, std::nullopt,
                                  kDevProgramTimeLimit, token);
  if (run) // lsof fails when nothing listens: only what it printed counts
    return lsof_listener(port, split_lines(run->stdout, LineEnd::dropped));
  if (!run.error().is(ErrorKind::not_started))
    return tl::unexpected(std::move(run.error()));
  // Many servers have no lsof; ss lists the same sockets.
  const std::string lsof_failure = std::move(run.error().message);
  auto listed = executor.run_program({"ss", "-tlnp", fmt::format("sport = :{}", port)}, std::nullopt,
                                     kDevProgramTimeLimit, token);
  // With neither program startable, the error reports lsof's reason, the first choice.
  if (!listed && listed.error().is(ErrorKind::not_started))
    return fail("Failed to run lsof: {}", lsof_failure);
  return parse_port_listing(port, MORVANE_TRY(std::move(listed)).stdout);
}

Result<std::vector<ProcessInfo>> process_list(const std::optional<std::string>& filter,
                                              workspace_executor::WorkspacePrograms& executor,
                                              const CancellationToken& token) {
  // This reading only supplies the starting ticks; names, arguments and memory come from the
  // second.
  const auto first = MORVANE_TRY(executor.process_table(false, token));
  token.sleep_for(kCpuSampleInterval);
  auto second = MORVANE_TRY(executor.process_table(true, token));
  // The measured gap is the divisor rather than the nominal interval, because the sleep and the
  // reads can take longer.
  const double seconds = second.taken_at - first.taken_at;
  const auto ticks_per_second = static_cast<double>(second.ticks_per_second);
  const std::string lowered = filter ? lower_unicode(*filter) : std::string();

  std::vector<ProcessInfo> processes;
  for (auto& entry : second.processes) {
    if (filter && !matches(entry, lowered))
      continue;
    float cpu = 0;
    // The binary search relies on the first table being sorted by ascending pid.
    const auto before = std::lower_bound(
        first.processes.begin(), first.processes.end(), entry.pid,
        [](const workspace_executor::ProcessEntry& earlier, std::uint32_t pid) { return earlier.pid < pid; });
    // A process missing from the first reading stays at 0, as does one whose ticks went down, as
    // when a pid is reused; the unsigned subtraction would wrap there. With 100 ticks per second,
    // 10 ticks over 0.2 s give 10 / 100 / 0.2 * 100 = 50 percent of one processor, so several busy
    // threads can exceed 100.
    if (before != first.processes.end() && before->pid == entry.pid && entry.cpu_ticks >= before->cpu_ticks &&
        seconds > 0)
      cpu = static_cast<float>(static_cast<double>(entry.cpu_ticks - before->cpu_ticks) / ticks_per_second / seconds *
                               100.0);
    processes.push_back(ProcessInfo{entry.pid, std::move(entry.name), cpu, entry.memory_bytes,
                                    fmt::format("{}", fmt::join(entry.args, " "))});
  }
  std::stable_sort(processes.begin(), processes.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.memory_bytes > b.memory_bytes; });
  // Cutting must follow the sort, or large processes late in the table would be lost.
  if (processes.size() > kProcessListLimit)
    processes.resize(kProcessListLimit);
  return processes;
}

Result<void> kill_process(std::uint32_t pid, bool force, workspace_executor::WorkspacePrograms& executor,
                          const CancellationToken& token) {
  MORVANE_TRY(check_pid(pid));
  const auto run = MORVANE_TRY(run_dev_program(
      executor, {"kill", force ? "-9" : "-15", std::to_string(pid)}, std::nullopt,
      [](const std::string& error) { return fmt::format("Failed to run kill: {}", error); }, token));
  // Exit code 0 means the signal was sent, not that the process has ended: TERM can be handled or
  // ignored.
  if (run.exit_code != 0)
    return fail("Failed to kill process {}: {}", pid, trim_ascii_space(run.stderr));
  return {};
}

} // namespace morvane::commands::system
