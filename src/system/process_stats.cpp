/*
 * Reads processes, memory and processor time from /proc and reports the share that belongs to this
 * application. `SystemReader::refresh` takes a snapshot and keeps the tick counts of the one
 * before, because processor load is a difference between two readings. `find_app_processes` picks
 * the application's processes out of a snapshot, and the memory and CPU reports are built from
 * that selection. Memory figures need one reading, while CPU figures need a reader that has been
 * refreshed over some interval.
 */
#include "system/process_stats.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace morvane::commands::system {

namespace {

// Binary units: a "GB" in the texts is 1024 cubed bytes.
constexpr double kGb = 1024.0 * 1024.0 * 1024.0;
constexpr double kMb = 1024.0 * 1024.0;
// The pause between the two CPU readings of the system summary.
constexpr auto kLoadSample = std::chrono::milliseconds(200);

// Small /proc files are read whole with plain calls: they are not regular files of a fixed size.
std::string read_proc(const std::string& path) {
  std::string text;
  // A process can end at any moment, so a file that cannot be opened is ordinary and gives an
  // empty text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero is the end of the file and a negative number an error; either way the text read so far
    // is returned.
    if (got <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Reads the leading digits and ignores what follows: "1700 kB" gives 1700. Text that does not
// begin with a digit, or a number too large for 64 bits, gives 0.
std::uint64_t to_u64(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The words are views into `text`, so the caller's string must outlive them. Runs of blanks yield
// no empty words.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    if (end > at)
      words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name is lowered but the words are not, so a word must be in lower case to match.
bool is_webkit_name(std::string_view name) {
  std::string lowered = lower(name);
  return std::any_of(std::begin(kWebkitProcessWords), std::end(kWebkitProcessWords),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// The steady clock does not jump when the wall clock is set, which keeps measured intervals
// correct. Its value is no time of day.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since 1970 at which the machine started, read once and kept. Zero means unknown, and
// callers test for it.
std::uint64_t boot_time() {
  static const std::uint64_t seconds = [] {
    std::string stat = read_proc("/proc/stat");
    // The newline in the pattern ties the match to the start of a line; 7 is the pattern's length.
    auto at = stat.find("\nbtime ");
    return at == std::string::npos ? std::uint64_t{0} : to_u64(std::string_view(stat).substr(at + 7));
  }();
  return seconds;
}

// Gives nothing when the stat line is missing or too short, as happens when the process ends while
// /proc is being walked.
std::optional<ProcessEntry> read_process(pid_t pid, long ticks_per_second, long page_size) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::string stat = read_proc(folder + "/stat");
  auto open = stat.find('(');
  // The name may itself contain spaces and parentheses, so it ends at the last ")". In "12 (a) b)
  // S 1" the name is "a) b".
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::nullopt;
  // Fields after the name, counted from the state (field 3 of the stat line).
  auto fields = split_spaces(std::string_view(stat).substr(close + 1));
  // The highest index used below is 21. Field n of the stat line stands at index n - 3, so the
  // parent, field 4, is at index 1.
  if (fields.size() < 22)
    return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent = static_cast<pid_t>(to_u64(fields[1]));
  // Time spent in user mode plus time spent in the kernel, fields 14 and 15.
  entry.cpu_ticks = to_u64(fields[11]) + to_u64(fields[12]);
  std::uint64_t start_ticks = to_u64(fields[19]);
  // The kernel counts the start in ticks since boot. With a boot time of 1700000000, 12345 ticks
  // and 100 ticks a second, the process started at 1700000123.
  entry.start_time = boot_time() == 0 ? 0 : boot_time() + start_ticks / static_cast<std::uint64_t>(ticks_per_second);
  entry.virtual_memory_bytes = to_u64(fields[20]);
  // Resident memory is given in pages, unlike virtual memory, which is already in bytes.
  entry.memory_bytes = to_u64(fields[21]) * static_cast<std::uint64_t>(page_size);

  std::string cmdline = read_proc(folder + "/cmdline");
  std::size_t at = 0;
  // Arguments are separated by NUL bytes. "sh\0-c\0" gives "sh" and "-c"; the closing NUL puts
  // `at` at the end and adds no empty argument.
  while (at < cmdline.size()) {
    auto end = cmdline.find('\0', at);
    if (end == std::string::npos)
      end = cmdline.size();
    entry.args.push_back(utf8_lossy(std::string_view(cmdline).substr(at, end - at)));
    at = end + 1;
  }

  char target[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length marks the end. It fails for kernel
  // threads and for processes this user may not inspect.
  ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string_view exe(target, static_cast<std::size_t>(length));
    // Linux adds this suffix when the program file has been removed or replaced since the start,
    // as after an update. It is 10 characters long.
    if (exe.ends_with(" (deleted)"))
      exe.remove_suffix(10);
    if (auto slash = exe.rfind('/'); slash != std::string_view::npos)
      exe.remove_prefix(slash + 1);
    entry.name = utf8_lossy(exe);
  }
  // The name in the stat line is the fallback because the kernel cuts it to 15 characters.
  if (entry.name.empty())
    entry.name = utf8_lossy(std::string_view(stat).substr(open + 1, close - open - 1));
  return entry;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty())
      out += ' ';
    out += arg;
  }
  return out;
}

ProcessMemoryInfo memory_info(const ProcessEntry& entry, pid_t own_pid) {
  return ProcessMemoryInfo{static_cast<std::uint32_t>(entry.pid),
                           entry.name,
                           entry.memory_bytes,
                           entry.virtual_memory_bytes,
                           entry.pid == own_pid,
                           joined(entry.args),
                           entry.start_time};
}

// Equal sizes keep the order in which they were added.
void largest_first(std::vector<ProcessMemoryInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.memory_bytes > b.memory_bytes; });
}

} // namespace

// Collects in three passes: the descendants of `own_pid`, processes whose arguments mention that
// number, and web engine processes started at about the same time. The later passes catch helpers
// that are not children of the application.
std::set<pid_t> find_app_processes(const ProcessTable& table, pid_t own_pid) {
  // The own process is in the result even when the table lacks it, so callers must look each
  // number up before use.
  std::set<pid_t> found{own_pid};
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, entry] : table)
    children[entry.parent].push_back(pid);
  std::deque<pid_t> work{own_pid};
  while (!work.empty()) {
    pid_t parent = work.front();
    work.pop_front();
    for (pid_t child : children[parent]) {
      // Only a newly inserted process is queued, so the walk ends even if the parent numbers form
      // a loop.
      if (found.insert(child).second)
        work.push_back(child);
    }
  }
  // The number may stand anywhere in an argument, as in "--parent=412". Processes found this way
  // are not followed down to their children.
  const std::string own = std::to_string(own_pid);
  for (const auto& [pid, entry] : table) {
    if (found.count(pid) == 0 && std::any_of(entry.args.begin(), entry.args.end(), [&](const std::string& arg) {
          return arg.find(own) != std::string::npos;
        }))
      found.insert(pid);
  }
  auto self = table.find(own_pid);
  // Without a known own start time the last pass has nothing to compare with, so the first two
  // decide.
  if (self == table.end() || self->second.start_time == 0)
    return found;
  // Signed, because the other process may have started earlier and the difference may be negative.
  const auto own_start = static_cast<std::int64_t>(self->second.start_time);
  for (const auto& [pid, entry] : table) {
    if (found.count(pid) != 0 || entry.start_time == 0 || !is_webkit_name(entry.name))
      continue;
    // Less than two minutes apart in either direction: for an own start of 1000, starts from 881
    // to 1119 count.
    if (std::llabs(static_cast<std::int64_t>(entry.start_time) - own_start) < 120)
      found.insert(pid);
  }
  return found;
}

std::string display_name(std::string_view name, bool is_main) {
  // The first rule that applies wins; both spellings of the web engine's service processes are known.
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"WebKit.WebContent", "WebContent"}, {"WebKitWebProcess", "WebContent"}, {"WebKit.GPU", "GPU Process"},
      {"WebKitGPUProcess", "GPU Process"}, {"WebKit.Networking", "Network"},   {"WebKitNetworkProcess", "Network"},
  };
  // The role is tested before `is_main`, so a main process with such a name shows its role and not
  // "App [MAIN]". Unlike `is_webkit_name`, this comparison respects case.
  for (const auto& [part, role] : kRoles) {
    if (name.find(part) != std::string_view::npos)
      return std::string(role);
  }
  return is_main ? std::string("App [MAIN]") : std::string(name);
}

void SystemReader::refresh() {
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  static const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  double now = monotonic_seconds();
  // A zero `seconds_` stands for no earlier reading. The interval is then 0, and `cpu_percent`
  // answers 0 instead of dividing by it.
  elapsed_ = seconds_ == 0 ? 0 : now - seconds_;
  seconds_ = now;

  // The old tick counts must be saved before the table is cleared, as they are the baseline for
  // `cpu_percent`.
  previous_ticks_.clear();
  for (const auto& [pid, entry] : table_)
    previous_ticks_[pid] = entry.cpu_ticks;
  table_.clear();
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* item = ::readdir(dir)) {
      // Process folders in /proc are named by number; other entries are passed over.
      if (!std::isdigit(static_cast<unsigned char>(item->d_name[0])))
        continue;
      auto pid = static_cast<pid_t>(to_u64(item->d_name));
      if (auto entry = read_process(pid, ticks, page))
        table_.emplace(pid, std::move(*entry));
    }
    ::closedir(dir);
  }

  std::string meminfo = read_proc("/proc/meminfo");
  // /proc/meminfo counts in units of 1024 bytes, so "MemTotal: 16000000 kB" becomes 16384000000. A
  // missing key gives 0.
  auto field = [&](std::string_view key) -> std::uint64_t {
    auto at = meminfo.find(key);
    return at == std::string::npos ? 0
                                   : to_u64(split_spaces(std::string_view(meminfo).substr(at + key.size()))[0]) * 1024;
  };
  memory_.total = field("MemTotal:");
  memory_.available = field("MemAvailable:");
  // The comparison keeps the unsigned subtraction from wrapping round.
  memory_.used = memory_.total > memory_.available ? memory_.total - memory_.available : 0;

  std::string stat = read_proc("/proc/stat");
  // The first line sums up all processors; its word 0 is the label "cpu".
  auto words = split_spaces(std::string_view(stat).substr(0, stat.find('\n')));
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  // Stops after the eighth number because the guest times that follow are already contained in the
  // user and nice times and would count twice.
  for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
    std::uint64_t value = to_u64(words[i]);
    total += value;
    if (i == 4 || i == 5) // idle and iowait
      idle += value;
  }
  std::uint64_t busy = total - idle;
  // Needs an earlier reading and progress since then; otherwise the last load stays. Total 1000 to
  // 1200 with busy 300 to 350 gives 50 / 200, or 25%. A busy count that went down gives 0.
  if (total_ != 0 && total > total_)
    cpu_load_ = static_cast<float>(static_cast<double>(busy - std::min(busy, busy_)) /
                                   static_cast<double>(total - total_) * 100.0);
  busy_ = busy;
  total_ = total;
  (void)ticks;
}

// The share of one processor, so a process with several busy threads can exceed 100. Ticks 500 to
// 550 at 100 a second are 0.5 seconds; over an interval of 2 seconds that is 25%.
float SystemReader::cpu_percent(pid_t pid) const {
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  auto now = table_.find(pid);
  auto before = previous_ticks_.find(pid);
  // A process new since the last reading has no baseline. A tick count that fell means the number
  // now belongs to another process.
  if (now == table_.end() || before == previous_ticks_.end() || elapsed_ <= 0 || now->second.cpu_ticks < before->second)
    return 0;
  double seconds = static_cast<double>(now->second.cpu_ticks - before->second) / static_cast<double>(ticks);
  return static_cast<float>(seconds / elapsed_ * 100.0);
}

std::string get_system_info() {
  SystemReader reader;
  // The load is a difference, so some time must pass before the refresh that computes it.
  std::this_thread::sleep_for(kLoadSample);
  reader.refresh();
  const auto& memory = reader.memory();
  double percent = memory.total == 0 ? 0 : static_cast<double>(memory.used) / static_cast<double>(memory.total) * 100.0;
  return fmt::format("CPU Load: {:.2f}%\nMemory Usage: {:.2f}% ({:.2f} GB / {:.2f} GB)", reader.cpu_load(), percent,
                     static_cast<double>(memory.used) / kGb, static_cast<double>(memory.total) / kGb);
}

MemoryStatsResponse memory_stats_from(const SystemReader& reader, pid_t own_pid) {
  MemoryStatsResponse stats;
  const auto& table = reader.processes();
  for (pid_t pid : find_app_processes(table, own_pid)) {
    auto found = table.find(pid);
    if (found == table.end())
      continue;
    stats.processes.push_back(memory_info(found->second, own_pid));
    // Resident memory includes shared pages, which are counted once for each process that maps
    // them, so the sum can exceed the memory really in use.
    stats.total_rss_bytes += found->second.memory_bytes;
  }
  largest_first(stats.processes);
  // Takes in web engine processes of the whole system, whether or not they were selected above, so
  // the two lists can overlap.
  for (const auto& [pid, entry] : table) {
    if (is_webkit_name(entry.name))
      stats.debug_all_webkit.push_back(memory_info(entry, own_pid));
  }
  largest_first(stats.debug_all_webkit);
  stats.system_total_bytes = reader.memory().total;
  stats.system_used_bytes = reader.memory().used;
  stats.system_available_bytes = reader.memory().available;
  stats.our_pid = static_cast<std::uint32_t>(own_pid);
  if (auto self = table.find(own_pid); self != table.end())
    stats.our_start_time = self->second.start_time;
  return stats;
}

// One snapshot is enough here, as no figure in this answer is a difference.
MemoryStatsResponse get_memory_stats() {
  SystemReader reader;
  return memory_stats_from(reader, ::getpid());
}

std::string format_memory_stats(const MemoryStatsResponse& stats) {
  std::string text = fmt::format(
      "MEMORY BREAKDOWN\n{} total RSS ({:.2f} GB)\nSystem Memory: {:.1f} GB / {:.1f} GB ({:.1f} GB free)\n\n",
      stats.processes.size(), static_cast<double>(stats.total_rss_bytes) / kGb,
      static_cast<double>(stats.system_used_bytes) / kGb, static_cast<double>(stats.system_total_bytes) / kGb,
      static_cast<double>(stats.system_available_bytes) / kGb);
  std::size_t number = 0;
  for (const auto& process : stats.processes) {
    text += fmt::format("{}. {}{}\n   PID: {} | RSS: {:.1f} MB | Started: {}\n   {}\n\n", ++number, process.name,
                        process.is_main ? " [MAIN]" : "", process.pid, static_cast<double>(process.memory_bytes) / kMb,
                        process.start_time, process.cmd);
  }
  text += fmt::format("Debug: All WebKit processes on system ({})\nOur PID: {} | Started: {}\n\n",
                      stats.debug_all_webkit.size(), stats.our_pid, stats.our_start_time);
  const std::string own = std::to_string(stats.our_pid);
  for (const auto& process : stats.debug_all_webkit) {
    // A narrower test than the selection: a process chosen only for its name and start time gets
    // no mark.
    bool ours = process.pid == stats.our_pid || process.cmd.find(own) != std::string::npos;
    text +=
        fmt::format("{} (PID: {}){}\n  {:.1f} MB | Started: {}\n  {}\n\n", process.name, process.pid, ours ? " ✓" : "",
                    static_cast<double>(process.memory_bytes) / kMb, process.start_time, process.cmd);
  }
  return text;
}

std::string get_app_memory_stats_text() {
  return format_memory_stats(get_memory_stats());
}

AppCpuStatsResponse cpu_stats_from(const SystemReader& reader, pid_t own_pid) {
  AppCpuStatsResponse stats;
  const auto& table = reader.processes();
  for (pid_t pid : find_app_processes(table, own_pid)) {
    auto found = table.find(pid);
    if (found == table.end())
      continue;
    AppProcessCpuInfo info{static_cast<std::uint32_t>(pid), display_name(found->second.name, pid == own_pid),
                           reader.cpu_percent(pid), found->second.memory_bytes, pid == own_pid};
    // Adds up shares of one processor, whereas `system_cpu_load` is a share of the whole machine;
    // the two are on different scales.
    stats.total_cpu_percent += info.cpu_percent;
    stats.total_rss_bytes += info.memory_bytes;
    stats.processes.push_back(std::move(info));
  }
  std::stable_sort(stats.processes.begin(), stats.processes.end(),
                   [](const auto& a, const auto& b) { return a.cpu_percent > b.cpu_percent; });
  stats.system_cpu_load = reader.cpu_load();
  stats.system_total_bytes = reader.memory().total;
  stats.system_used_bytes = reader.memory().used;
  stats.process_count = static_cast<std::uint32_t>(stats.processes.size());
  return stats;
}

AppCpuStatsResponse get_app_cpu_stats() {
  static std::mutex mutex;
  // Kept between calls, so the percentages cover the time since the previous call and no pause is
  // needed.
  static std::optional<SystemReader> reader;
  // Held until the answer is built, because a second caller's refresh would replace the table
  // while it is being read.
  std::lock_guard lock(mutex);
  if (!reader)
    reader.emplace();
  reader->refresh();
  return cpu_stats_from(*reader, ::getpid());
}

} // namespace morvane::commands::system
