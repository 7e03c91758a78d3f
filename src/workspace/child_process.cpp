#include "workspace/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/descriptor.hpp"
#include "workspace/process_tree.hpp"

extern char** environ;

namespace morvane::workspace_executor {

namespace {

// How long a poll sleeps when it has no eventfd or pidfd to wake it.
constexpr int kFallbackPollMs = 20;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  (void)pid;
  return -1;
}

// The inherited environment with `overrides` set over it, as "NAME=value" texts.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides)
      overridden = overridden || key == name;
    if (!overridden)
      out.emplace_back(text);
  }
  for (const auto& [key, value] : overrides)
    out.push_back(key + "=" + value);
  return out;
}

// The children started here and not reaped yet: those ended with their whole tree when abandoned (`leaders`, with
// their marks), and the others. A child is taken out under the mutex, at the moment it is reaped: until then its id
// names it and its group and cannot be reused. Starts hold the mutex from the spawn to the entry, so the reaping of
// what children left behind (under the same mutex) never takes a child whose owner is about to wait for it.
struct LiveGroups {
  std::mutex mutex;
  std::map<pid_t, std::string> leaders;
  std::set<pid_t> others;

  bool owns(pid_t pid) const { return leaders.contains(pid) || others.contains(pid); }
};

LiveGroups& live_groups() {
  static LiveGroups* groups = new LiveGroups(); // never destroyed: children may be reaped during exit
  return *groups;
}

// Reaps what children left behind and has ended since; `groups.mutex` is held.
void reap_leftovers_locked(LiveGroups& groups) {
  reap_command_leftovers([&](pid_t pid) { return groups.owns(pid); });
}

// Reaps `pid` without waiting when it has ended, dropping it from the live children in the same step. A child that
// ended may have left processes running (git's detached gc, a command's daemon), which are this process's children
// from now on.
pid_t reap_if_ended(pid_t pid, int& status) {
  auto& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid || (done < 0 && errno != EINTR)) {
    if (groups.leaders.erase(pid) + groups.others.erase(pid) > 0)
      reap_leftovers_locked(groups);
  }
  return done;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads what `fd` has; false at end of file or on a failure (`*error` then holds errno, else 0).
bool read_chunk(int fd, std::string& buffer, int* error) {
  *error = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0)
      *error = errno;
    return false;
  }
}

constexpr std::size_t kReadChunk = 64 * 1024;

} // namespace

CancelWake::CancelWake(const CancellationToken& token)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), registration_(token.on_cancel([fd = fd_.get()] {
        std::uint64_t one = 1;
        if (fd >= 0)
          (void)!::write(fd, &one, sizeof one);
      })) {}

tl::expected<ChildProcess, int> ChildProcess::start(const ProcessSpec& spec) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return tl::unexpected(errno);
  Descriptor out_read(out_pipe[0]);
  Descriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return tl::unexpected(errno);
  Descriptor err_read(err_pipe[0]);
  Descriptor err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.standard_input >= 0)
    posix_spawn_file_actions_adddup2(&actions, spec.standard_input, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (spec.cwd)
    posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Every child leads a process group: what it leaves behind stays in that group unless it leaves it, and is known
  // here by the group even once it has ended (when its mark can no longer be read).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts = spec.argv;
  std::vector<char*> argv = pointers(argv_texts);
  // Orphans of a command come back here rather than to init, where its mark still finds them. Every child is
  // marked: what any of them leaves behind is known here as this process's to reap.
  if (spec.own_process_group)
    become_subreaper();
  std::string mark = new_tree_mark();
  std::vector<std::pair<std::string, std::string>> overrides = spec.env;
  overrides.emplace_back(kTreeMarkName, mark);
  std::vector<std::string> env_texts = merged_environment(overrides);
  std::vector<char*> env = pointers(env_texts);

  pid_t pid = -1;
  int spawned = 0;
  {
    auto& groups = live_groups();
    std::lock_guard lock(groups.mutex);
    spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
    if (spawned == 0) {
      if (spec.own_process_group)
        groups.leaders.emplace(pid, mark);
      else
        groups.others.insert(pid);
      note_command_group(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return tl::unexpected(spawned);
  return ChildProcess(pid, out_read.release(), err_read.release(), open_pidfd(pid), spec.own_process_group,
                      std::move(mark));
}

ChildProcess::ChildProcess(pid_t pid, int out, int err, int pidfd, bool own_group, std::string mark)
    : pid_(pid), out_(out), err_(err), pidfd_(pidfd), own_group_(own_group), mark_(std::move(mark)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)), own_group_(other.own_group_), mark_(std::move(other.mark_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ >= 0) {
    if (own_group_)
      end_group();
    else
      leave_to_finish();
  }
  close_fds();
}

bool ChildProcess::has_ended() const {
  if (pid_ < 0)
    return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid == pid_;
}

void ChildProcess::close_fds() {
  for (int* fd : {&out_, &err_, &pidfd_}) {
    if (*fd >= 0)
      ::close(*fd);
    *fd = -1;
  }
}

tl::expected<void, ReadFailure> ChildProcess::read_to_end(const std::function<void(Stream, std::string_view)>& on_data,
                                                          const CancellationToken& token) {
  CancelWake wake(token);
  std::string buffer;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {out_, err_, wake.fd()}) {
      if (fd >= 0)
        fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (::poll(fds, count, wake.fd() >= 0 ? -1 : kFallbackPollMs) < 0 && errno != EINTR)
      return tl::unexpected(ReadFailure{out_ >= 0 ? Stream::out : Stream::err, errno});
    token.check();
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == wake.fd())
        continue;
      const Stream stream = fds[i].fd == out_ ? Stream::out : Stream::err;
      int& fd = stream == Stream::out ? out_ : err_;
      buffer.resize(kReadChunk);
      int error = 0;
      if (read_chunk(fd, buffer, &error)) {
        on_data(stream, buffer);
        continue;
      }
      ::close(fd);
      fd = -1;
      if (error != 0)
        return tl::unexpected(ReadFailure{stream, error});
    }
  }
  return {};
}

tl::expected<int, int> ChildProcess::wait(const CancellationToken& token) {
  CancelWake wake(token);
  for (;;) {
    int status = 0;
    pid_t done = reap_if_ended(pid_, status);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    if (done < 0 && errno != EINTR) {
      int error = errno;
      pid_ = -1; // nothing left to reap
      return tl::unexpected(error);
    }
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {pidfd_, wake.fd()}) {
      if (fd >= 0)
        fds[count++] = pollfd{fd, POLLIN, 0};
    }
    const bool woken_by_both = pidfd_ >= 0 && wake.fd() >= 0;
    (void)::poll(fds, count, woken_by_both ? -1 : kFallbackPollMs);
    token.check();
  }
}

ChildProcess::Ready ChildProcess::poll(std::chrono::milliseconds timeout, bool watch_end, const CancelWake& wake,
                                       const CancellationToken& token) {
  Ready ready;
  const bool end_by_pidfd = watch_end && pidfd_ >= 0;
  pollfd fds[4];
  nfds_t count = 0;
  for (int fd : {out_, err_, end_by_pidfd ? pidfd_ : -1, wake.fd()}) {
    if (fd >= 0)
      fds[count++] = pollfd{fd, POLLIN, 0};
  }
  // Without a pidfd or an eventfd nothing wakes the poll for those: look again every few milliseconds.
  int limit = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  if ((watch_end && !end_by_pidfd) || wake.fd() < 0)
    limit = limit < 0 ? kFallbackPollMs : std::min(limit, kFallbackPollMs);
  if (::poll(fds, count, limit) < 0) {
    for (nfds_t i = 0; i < count; ++i)
      fds[i].revents = 0;
  }
  token.check();
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0)
      continue;
    if (fds[i].fd == out_)
      ready.out = true;
    else if (fds[i].fd == err_)
      ready.err = true;
    else if (fds[i].fd == pidfd_)
      ready.ended = true;
  }
  if (watch_end && !end_by_pidfd && pid_ >= 0) {
    siginfo_t info{};
    ready.ended =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  return ready;
}

tl::expected<std::size_t, int> ChildProcess::read_some(Stream stream, std::string& into, std::size_t limit) {
  int& fd = stream == Stream::out ? out_ : err_;
  if (fd < 0)
    return 0;
  const std::size_t before = into.size();
  into.resize(before + limit);
  for (;;) {
    ssize_t got = ::read(fd, into.data() + before, limit);
    if (got > 0) {
      into.resize(before + static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (got < 0 && errno == EINTR)
      continue;
    const int error = got < 0 ? errno : 0;
    into.resize(before);
    ::close(fd);
    fd = -1;
    if (error != 0)
      return tl::unexpected(error);
    return 0;
  }
}

void ChildProcess::signal(int signal) const {
  if (pid_ >= 0)
    ::kill(own_group_ ? -pid_ : pid_, signal);
}

void ChildProcess::kill_tree() const {
  if (pid_ < 0)
    return;
  if (!own_group_) {
    ::kill(pid_, SIGKILL);
    return;
  }
  // Found while the child still links its descendants: once it has ended they are this process's children.
  const std::vector<TreeProcess> tree = command_tree(pid_, mark_);
  ::kill(-pid_, SIGKILL);
  kill_command_tree(pid_, mark_, tree);
}

// TERM to the whole group and the rest of the tree; once the leader has ended, or the grace has passed, KILL to
// all of it for whatever still lives. The leader is reaped only after the KILL: until then its id cannot be
// reused, so the signal cannot reach a stranger's group.
void ChildProcess::end_group() {
  const std::vector<TreeProcess> tree = command_tree(pid_, mark_);
  ::kill(-pid_, SIGTERM);
  signal_each(tree, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_)
      break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kFallbackPollMs)));
    }
  }
  ::kill(-pid_, SIGKILL);
  kill_command_tree(pid_, mark_, tree);
  {
    auto& groups = live_groups();
    std::lock_guard lock(groups.mutex);
    groups.leaders.erase(pid_);
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void end_all_process_groups() {
  auto& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  for (const auto& [leader, mark] : groups.leaders) {
    const std::vector<TreeProcess> tree = command_tree(leader, mark);
    ::kill(-leader, SIGKILL);
    kill_command_tree(leader, mark, tree);
  }
}

// The child keeps running; a thread of its own drains its pipes (a full pipe would stall it) and reaps it.
void ChildProcess::leave_to_finish() {
  std::thread([pid = pid_, out = std::exchange(out_, -1), err = std::exchange(err_, -1),
               pidfd = std::exchange(pidfd_, -1)] {
    ChildProcess orphan(pid, out, err, pidfd, false);
    (void)orphan.read_to_end([](Stream, std::string_view) {}, never_cancelled());
    (void)orphan.wait(never_cancelled());
    orphan.pid_ = -1;
  }).detach();
  pid_ = -1;
}

tl::expected<CollectedOutput, int> collect_output(const ProcessSpec& spec, const CancellationToken& token) {
  auto child = MORVANE_TRY(ChildProcess::start(spec));
  CollectedOutput output;
  auto read = child.read_to_end(
      [&](Stream stream, std::string_view data) { (stream == Stream::out ? output.out : output.err) += data; }, token);
  if (!read)
    return tl::unexpected(read.error().error);
  auto status = MORVANE_TRY(child.wait(token));
  output.wait_status = status;
  return output;
}

std::int32_t exit_code_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status))
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status))
    return fmt::format("unrecognised wait status: {}", wait_status);
  const int signal = WTERMSIG(wait_status);
  std::string text = fmt::format("signal: {}", signal);
  if (const char* name = ::sigabbrev_np(signal))
    text += fmt::format(" (SIG{})", name);
  if (WCOREDUMP(wait_status))
    text += " (core dumped)";
  return text;
}

} // namespace morvane::workspace_executor
