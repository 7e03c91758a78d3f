#include "workspace/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "core/text.hpp"

namespace morvane::workspace_executor {

namespace {

// How long the end of a tree may take, and the pause between its rounds.
constexpr std::chrono::seconds kTreeEndLimit{5};
constexpr std::chrono::milliseconds kRoundPause{5};

struct ProcRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  unsigned long long start = 0;
  bool gone() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// A small file of /proc whole; empty when it cannot be read (the process has gone, or is not ours to read).
std::string read_proc_file(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0)
    return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The row of a /proc/{pid}/stat text: after the name in parentheses, state is field 3, ppid 4, pgrp 5, start 22.
std::optional<ProcRow> parse_row(pid_t pid, std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  const auto fields = split_ascii_space(stat.substr(close + 1));
  if (fields.size() < 20 || fields[0].empty())
    return std::nullopt;
  const auto ppid = parse_decimal<pid_t>(fields[1]);
  const auto pgrp = parse_decimal<pid_t>(fields[2]);
  const auto start = parse_decimal<unsigned long long>(fields[19]);
  if (!ppid || !pgrp || !start)
    return std::nullopt;
  return ProcRow{pid, *ppid, *pgrp, fields[0][0], *start};
}

class ProcSnapshot {
public:
  ProcSnapshot() : self_(::getpid()) {
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr)
      return;
    while (const dirent* entry = ::readdir(folder)) {
      const auto pid = parse_decimal<pid_t>(entry->d_name);
      if (!pid)
        continue;
      if (auto row = parse_row(*pid, read_proc_file(fmt::format("/proc/{}/stat", *pid)))) {
        index_.emplace(*pid, rows_.size());
        rows_.push_back(*row);
      }
    }
    ::closedir(folder);
  }

  const std::vector<ProcRow>& rows() const { return rows_; }
  pid_t self() const { return self_; }

  const ProcRow* find(pid_t pid) const {
    auto found = index_.find(pid);
    return found == index_.end() ? nullptr : &rows_[found->second];
  }

  // Whether `row` descends from `ancestor` (which must itself descend from this process, or be it).
  bool descends_from(const ProcRow& row, pid_t ancestor) const {
    pid_t parent = row.ppid;
    for (std::size_t depth = 0; depth < rows_.size() && parent > 1; ++depth) {
      if (parent == ancestor)
        return true;
      if (parent == self_)
        return false;
      const ProcRow* next = find(parent);
      if (next == nullptr)
        return false;
      parent = next->ppid;
    }
    return false;
  }

private:
  pid_t self_;
  std::vector<ProcRow> rows_;
  std::unordered_map<pid_t, std::size_t> index_;
};

// Whether an entry ("NAME=value") of the environment of `pid` satisfies `match`.
bool environment_has(pid_t pid, const std::function<bool(std::string_view)>& match) {
  const std::string environment = read_proc_file(fmt::format("/proc/{}/environ", pid));
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos)
      end = environment.size();
    if (match(std::string_view(environment).substr(at, end - at)))
      return true;
    at = end + 1;
  }
  return false;
}

std::string mark_entry(std::string_view mark) {
  return fmt::format("{}={}", kTreeMarkName, mark);
}

// The marks of this process begin with this entry prefix.
std::string own_mark_prefix() {
  return fmt::format("{}={}.", kTreeMarkName, ::getpid());
}

bool same_process(const ProcSnapshot& table, const TreeProcess& process) {
  const ProcRow* row = table.find(process.pid);
  return row != nullptr && row->start == process.start;
}

// The tree's processes in `table`, living ones only when `living`.
std::vector<TreeProcess> tree_in(const ProcSnapshot& table, pid_t leader, std::string_view mark,
                                 const std::vector<TreeProcess>& known, bool living) {
  const std::string entry = mark_entry(mark);
  std::vector<TreeProcess> found;
  for (const ProcRow& row : table.rows()) {
    if (row.pid == leader || row.pid == table.self() || (living && row.gone()))
      continue;
    if (!table.descends_from(row, table.self()))
      continue;
    const TreeProcess process{row.pid, row.start};
    const bool member =
        row.pgrp == leader || table.descends_from(row, leader) ||
        std::ranges::any_of(known, [&](const TreeProcess& k) { return k.pid == row.pid && k.start == row.start; }) ||
        (!row.gone() && environment_has(row.pid, [&](std::string_view e) { return e == entry; }));
    if (member)
      found.push_back(process);
  }
  return found;
}

using ProcessKey = std::pair<pid_t, unsigned long long>;

struct Leftovers {
  std::mutex mutex;
  std::set<ProcessKey> marked;  // seen alive carrying a mark of this process
  std::set<ProcessKey> watched; // of those, the children of this process handed to the orphan watch
  std::set<pid_t> groups;       // process groups of children started here
};

Leftovers& leftovers() {
  static auto* state = new Leftovers(); // never destroyed: commands may end during exit
  return *state;
}

// Reaps each orphan it is given as soon as that ends: a thread of its own waits on a pidfd of each, so that a process
// a child of this program left behind (git's detached gc, a command's daemon) leaves no zombie while the program
// idles until its next pass. Only children nobody here waits for are given to it, and a pidfd names one process, never
// a later one given the same id. It reaps under the leftovers' mutex, as the passes do, so the two never reap the same
// child; a pass may take the watch's mutex while it holds the leftovers' one, never the other way round.
class OrphanWatch {
public:
  // Takes `pidfd` over.
  void add(int pidfd) {
    std::call_once(started_, [this] {
      wake_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      std::thread([this] { run(); }).detach();
    });
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(pidfd);
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

private:
  void run() {
    for (;;) {
      std::vector<pollfd> polled{{wake_.get(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const int fd : fds_)
          polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), wake_.get() < 0 ? kWatchPollMs : -1) < 0)
        continue;
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t k = 1; k < polled.size(); ++k) {
        if (polled[k].revents == 0)
          continue;
        siginfo_t info{};
        int reaped = 0;
        {
          std::lock_guard lock(leftovers().mutex);
          reaped = ::waitid(P_PIDFD, static_cast<id_t>(polled[k].fd), &info, WEXITED | WNOHANG);
        }
        // Ended but not yet waitable: looked at again on the next round.
        if (reaped == 0 && info.si_pid == 0)
          continue;
        std::lock_guard lock(mutex_);
        std::erase(fds_, polled[k].fd);
        ::close(polled[k].fd);
      }
    }
  }

  static constexpr int kWatchPollMs = 200; // without an eventfd, how often the list of pidfds is read again
  std::once_flag started_;
  Descriptor wake_;
  std::mutex mutex_;
  std::vector<int> fds_; // guarded by mutex_
};

OrphanWatch& orphan_watch() {
  static auto* watch = new OrphanWatch(); // never destroyed: its thread runs until the process ends
  return *watch;
}

// Hands a child of this process that nobody here waits for to the orphan watch; false when no pidfd can be had.
bool watch_orphan(pid_t pid) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  orphan_watch().add(fd);
  return true;
#else
  (void)pid;
  return false;
#endif
}

} // namespace

std::string new_tree_mark() {
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("{}.{}", ::getpid(), next.fetch_add(1));
}

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::vector<TreeProcess> command_tree(pid_t leader, std::string_view mark) {
  return tree_in(ProcSnapshot(), leader, mark, {}, true);
}

void signal_each(const std::vector<TreeProcess>& processes, int signal) {
  if (processes.empty())
    return;
  const ProcSnapshot table;
  for (const TreeProcess& process : processes)
    if (same_process(table, process))
      ::kill(process.pid, signal);
}

void kill_command_tree(pid_t leader, std::string_view mark, const std::vector<TreeProcess>& known) {
  std::vector<TreeProcess> seen = known;
  const auto deadline = std::chrono::steady_clock::now() + kTreeEndLimit;
  for (;;) {
    const ProcSnapshot table;
    const std::vector<TreeProcess> tree = tree_in(table, leader, mark, seen, false);
    // Another round while anything lives, or while reaping here may have handed more orphans back (the children
    // of a process that ended are this process's from then on).
    bool again = false;
    for (const TreeProcess& process : tree) {
      const ProcRow* row = table.find(process.pid);
      if (!std::ranges::any_of(seen, [&](const TreeProcess& s) { return s.pid == process.pid; }))
        seen.push_back(process);
      if (!row->gone()) {
        ::kill(process.pid, SIGKILL);
        again = true;
      } else if (row->ppid == table.self() && ::waitpid(process.pid, nullptr, WNOHANG) == process.pid) {
        again = true;
      }
    }
    if (!again || std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(kRoundPause);
  }
}

void note_command_group(pid_t leader) {
  auto& state = leftovers();
  std::lock_guard lock(state.mutex);
  state.groups.insert(leader);
}

void reap_command_leftovers(const std::function<bool(pid_t)>& owned) {
  auto& state = leftovers();
  std::lock_guard lock(state.mutex);
  const ProcSnapshot table;
  const std::string prefix = own_mark_prefix();
  std::set<pid_t> groups_in_use;
  for (const ProcRow& row : table.rows()) {
    groups_in_use.insert(row.pgrp);
    if (row.pid == table.self() || owned(row.pid))
      continue;
    const ProcessKey key{row.pid, row.start};
    if (!row.gone()) {
      if (table.descends_from(row, table.self()) && !state.marked.contains(key) &&
          environment_has(row.pid, [&](std::string_view e) { return e.starts_with(prefix); }))
        state.marked.insert(key);
      // Handed here (its parent has ended): nobody but this process can reap it now, the moment it ends.
      if (row.ppid == table.self() && state.marked.contains(key) && !state.watched.contains(key) &&
          watch_orphan(row.pid))
        state.watched.insert(key);
      continue;
    }
    if (row.ppid == table.self() && (state.marked.contains(key) || state.groups.contains(row.pgrp))) {
      if (::waitpid(row.pid, nullptr, WNOHANG) == row.pid)
        state.marked.erase(key);
    }
  }
  // What no longer exists is forgotten: a group nobody is in, a marked process that has gone.
  std::erase_if(state.groups, [&](pid_t group) { return !groups_in_use.contains(group) && !owned(group); });
  for (auto* keys : {&state.marked, &state.watched})
    std::erase_if(*keys, [&](const ProcessKey& key) {
      return !same_process(table, TreeProcess{key.first, key.second});
    });
}

} // namespace morvane::workspace_executor
