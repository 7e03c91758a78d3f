// The process table of both executors: /proc read on this machine, or the SSH host's /proc read by one command
// whose records the same parser reads.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_text.hpp"

namespace morvane::workspace_executor {

namespace {

// The process of a /proc/{pid}/stat line: its id, its name (in parentheses, which may hold spaces and ")"), its
// processor ticks and resident memory; nothing for a line not in that form.
std::optional<ProcessEntry> parse_stat(std::string_view stat, std::uint64_t page_size) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const auto pid = parse_decimal<std::uint32_t>(trim_ascii_space(stat.substr(0, open)));
  // After the name: state is field 3; utime 14, stime 15, rss 24 (in pages).
  const auto rest = split_ascii_space(stat.substr(close + 1));
  if (!pid || rest.size() < 22)
    return std::nullopt;
  ProcessEntry entry;
  entry.pid = *pid;
  entry.name = utf8_lossy(stat.substr(open + 1, close - open - 1));
  entry.cpu_ticks =
      parse_decimal<std::uint64_t>(rest[11]).value_or(0) + parse_decimal<std::uint64_t>(rest[12]).value_or(0);
  entry.memory_bytes = parse_decimal<std::uint64_t>(rest[21]).value_or(0) * page_size;
  return entry;
}

// The arguments of a /proc/{pid}/cmdline: NUL-terminated texts.
std::vector<std::string> split_args(std::string_view cmdline) {
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos)
      end = cmdline.size();
    args.push_back(utf8_lossy(cmdline.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

void sort_by_pid(ProcessTable& table) {
  std::sort(table.processes.begin(), table.processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
}

// What the file holds; "" when it cannot be read. A process that ends while it is read makes the read fail with
// ESRCH, which a stream would throw out of the whole table.
std::string read_whole(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The host's clock ticks and page size, each process's stat line, the time since boot once the lines are read,
// then (with arguments) each process's cmdline as od's hexadecimal text. Every record ends with NUL; a process
// that ends while it is read is passed over. Builtin reads keep the stat loop free of a program per process.
constexpr std::string_view kProcessTableCommand = R"sh(cd /proc || exit 1
printf '%s %s\000' "$(getconf CLK_TCK)" "$(getconf PAGESIZE)"
for p in [0-9]*; do { IFS= read -r s < "$p/stat"; } 2>/dev/null && printf 'S%s\000' "$s"; done
{ IFS=' ' read -r u _ < uptime; } 2>/dev/null && printf 'U%s\000' "$u"
)sh";
constexpr std::string_view kProcessArgsCommand = R"sh(for p in [0-9]*; do
  [ -r "$p/cmdline" ] && { printf 'A%s\000' "$p"; od -An -v -tx1 2>/dev/null < "$p/cmdline"; printf '\000'; }
done
)sh";

std::optional<double> seconds_of(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The table of the remote command's output; nothing when the output is not in its form.
std::optional<ProcessTable> parse_remote_table(std::string_view output) {
  const auto header = remote::take_nul_record(output);
  if (!header)
    return std::nullopt;
  const std::size_t space = header->find(' ');
  const auto ticks = parse_decimal<std::uint64_t>(header->substr(0, space));
  const auto page_size =
      space == std::string_view::npos ? std::nullopt : parse_decimal<std::uint64_t>(header->substr(space + 1));
  if (!ticks || !page_size)
    return std::nullopt;
  ProcessTable table;
  table.ticks_per_second = *ticks;
  bool timed = false;
  std::map<std::uint32_t, std::vector<std::string>> args;
  while (auto record = remote::take_nul_record(output)) {
    if (record->starts_with('S')) {
      if (auto entry = parse_stat(record->substr(1), *page_size))
        table.processes.push_back(std::move(*entry));
    } else if (record->starts_with('U')) {
      const auto seconds = seconds_of(record->substr(1));
      if (!seconds)
        return std::nullopt;
      table.taken_at = *seconds;
      timed = true;
    } else if (record->starts_with('A')) {
      const auto pid = parse_decimal<std::uint32_t>(record->substr(1));
      const auto hex = remote::take_nul_record(output);
      if (!pid || !hex)
        return std::nullopt;
      args[*pid] = split_args(remote::from_od_hex(*hex));
    } else {
      return std::nullopt;
    }
  }
  if (!timed || !output.empty())
    return std::nullopt;
  sort_by_pid(table);
  for (auto& entry : table.processes) {
    if (auto found = args.find(entry.pid); found != args.end())
      entry.args = std::move(found->second);
  }
  return table;
}

} // namespace

Result<ProcessTable> LocalExecutor::process_table(bool with_args, const CancellationToken&) {
  ProcessTable table;
  table.ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* item = ::readdir(proc)) {
      auto pid = parse_decimal<std::uint32_t>(item->d_name);
      if (!pid)
        continue;
      if (auto entry = parse_stat(read_whole(fmt::format("/proc/{}/stat", *pid)), page_size))
        table.processes.push_back(std::move(*entry));
    }
    ::closedir(proc);
  }
  table.taken_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  sort_by_pid(table);
  if (with_args) {
    for (auto& entry : table.processes)
      entry.args = split_args(read_whole(fmt::format("/proc/{}/cmdline", entry.pid)));
  }
  return table;
}

Result<ProcessTable> RemoteExecutor::process_table(bool with_args, const CancellationToken& token) {
  std::string command(kProcessTableCommand);
  if (with_args)
    command += kProcessArgsCommand;
  const auto listed = MORVANE_TRY(run_listing(command, {}, token));
  if (listed.exit_code != 0 && listed.stdout.empty())
    return fail_text("The SSH host has no /proc to read its processes from");
  auto table = parse_remote_table(listed.stdout);
  if (!table)
    return fail_text("The process table of the SSH host was not in the expected form");
  return std::move(*table);
}

} // namespace morvane::workspace_executor
