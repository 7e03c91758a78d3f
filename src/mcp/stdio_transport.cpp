/*
 * Runs an MCP server as a child process and exchanges JSON messages with it over pipes, one
 * message a line. spawn_stdio_transport finds the program, builds its environment, starts it in a
 * process group of its own and hands the pipe ends to a StdioTransport, which owns them from then
 * on. Callers write through send under a mutex, while the reader thread begun by start passes
 * incoming lines to the sink and reports the end. close shuts the input, ends the group, reaps the
 * child and joins the reader before it closes the other descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/line_splitter.hpp"
#include "mcp/transports.hpp"

extern char** environ;

namespace morvane::commands::mcp_client::manager {

namespace {

using namespace std::chrono_literals;

// How long a child has after its input closes, and after TERM, before the next step.
constexpr auto kExitGrace = 1000ms;

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The program `name` names on `path` (pieces split at ":"; an empty piece is the current folder).
tl::expected<std::string, int> find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos)
    return name;
  int last_error = ENOENT;
  // With path "/usr/bin::/bin" the pieces are "/usr/bin", "" and "/bin", so the second candidate
  // is "./" plus the name.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      // Remembered while the search goes on, so a file without execute permission is told apart
      // from no file at all.
      last_error = EACCES;
    }
    if (end == std::string::npos)
      return tl::unexpected(last_error);
    start = end + 1;
  }
}

bool wait_exit(pid_t pid, std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Zeroed because waitid also returns 0 when nothing has exited yet; si_pid then stays 0 and
    // the loop goes on.
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie, so its group id cannot be reused before the group is signalled.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return true;
    if (info.si_pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(10ms);
  }
}

class StdioTransport : public McpTransport {
public:
  StdioTransport(pid_t pid, int in, int out, int err, int wake_read, int wake_write)
      : pid_(pid), in_(in), out_(out), err_(err), wake_read_(wake_read), wake_write_(wake_write) {}
  ~StdioTransport() override { close(); }

  void start(TransportSink* sink) override {
    // Set before the thread starts, because read_loop uses it unchecked; it must stay valid until
    // close has joined the reader.
    sink_ = sink;
    reader_ = std::thread([this] { read_loop(); });
  }

  tl::expected<void, std::string> send(const nlohmann::json& message) override {
    // The compact dump escapes line breaks inside strings, so the one added below marks the
    // message's end; invalid UTF-8 is replaced instead of throwing.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    // Held for the whole line, so messages of two threads do not mix and close cannot take the
    // descriptor away midway.
    std::lock_guard lock(write_mutex_);
    if (in_ < 0)
      return tl::unexpected(std::string("Connection closed"));
    std::size_t written = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (written < line.size()) {
      ssize_t n = ::write(in_, line.data() + written, line.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return tl::unexpected(errno == EPIPE ? std::string("Connection closed") : os_error(errno));
      // A child that stops reading its input: wait a bounded time for room, never forever.
      if (std::chrono::steady_clock::now() >= until)
        return tl::unexpected(std::string("the server does not read its input"));
      pollfd room{in_, POLLOUT, 0};
      ::poll(&room, 1, 100);
    }
    return {};
  }

  void close() override {
    // Runs once, however often close is called, the destructor included. It joins the reader, so
    // it must not be called from a sink callback, which runs on that thread.
    std::call_once(closed_, [this] {
      {
        // End of input asks the child to leave; the -1 makes later sends fail.
        std::lock_guard lock(write_mutex_);
        ::close(in_);
        in_ = -1;
      }
      // The negative pid addresses the child's whole group. A stubborn child gets 1000 ms after
      // its input closes and 1000 ms after TERM, so KILL comes after about two seconds.
      if (!wait_exit(pid_, kExitGrace)) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(pid_, kExitGrace))
          ::kill(-pid_, SIGKILL);
      }
      // Whatever the server started in its group goes with it.
      ::kill(-pid_, SIGKILL);
      // Reaped after the last signal, since from here on the system may give the id to another
      // process.
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // The reader waits without a timeout, and a process that left the group may still hold the
      // output open, so end of output cannot be relied on to wake it.
      char byte = 1;
      (void)!::write(wake_write_, &byte, 1);
      if (reader_.joinable())
        reader_.join();
      for (int fd : {out_, err_, wake_read_, wake_write_})
        if (fd >= 0)
          ::close(fd);
    });
  }

  std::optional<int> pid() const override { return pid_; }

private:
  void read_loop() {
    http::LineSplitter lines;
    std::string chunk;
    // Local copies: -1 marks a stream as ended and makes poll skip it, while the members keep the
    // descriptors for close.
    int out = out_, err = err_;
    bool reported = false;
    while (out >= 0 || err >= 0) {
      pollfd polls[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(polls, 3, -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      if (polls[2].revents)
        break;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out : err;
        if (fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        chunk.resize(65536);
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          fd = -1;
          continue;
        }
        if (i == 1)
          continue; // standard error is drained, not kept
        for (auto& line : lines.push(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
          deliver(line);
        if (lines.pending_size() > kMessageLimit) {
          // The line is dropped and the connection fails; closing the transport ends the child.
          sink_->on_closed(std::string(kMessageTooLarge));
          return;
        }
      }
      // Reported at once, though standard error may still need draining; the flag keeps the sink
      // from hearing it twice.
      if (out < 0 && !reported) {
        reported = true;
        sink_->on_closed("Connection closed: the server's output ended");
      }
    }
    if (!reported)
      sink_->on_closed("Connection closed");
  }

  void deliver(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      return;
    // A line that is not JSON (a server printing to its output) is passed over.
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded())
      return;
    if (message.is_array()) {
      for (const auto& part : message)
        sink_->on_message(part);
    } else {
      sink_->on_message(message);
    }
  }

  pid_t pid_;
  int in_, out_, err_, wake_read_, wake_write_;
  TransportSink* sink_ = nullptr;
  std::mutex write_mutex_;
  std::thread reader_;
  std::once_flag closed_;
};

} // namespace

tl::expected<std::unique_ptr<McpTransport>, std::string>
spawn_stdio_transport(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& path) {
  // A write to a child that has gone must fail with EPIPE, not end this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  if (argv.empty() || argv[0].empty())
    return tl::unexpected(os_error(ENOENT));
  auto program = find_program(argv[0], path);
  if (!program)
    return tl::unexpected(os_error(program.error()));

  std::map<std::string, std::string> overrides = env;
  // Set after the copy, so `path` wins over a PATH in `env` and the child sees the path its
  // program was searched on.
  overrides["PATH"] = path;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view pair(*entry);
    auto name = pair.substr(0, pair.find('='));
    if (!overrides.count(std::string(name)))
      environment.emplace_back(pair);
  }
  for (const auto& [name, value] : overrides)
    environment.push_back(name + "=" + value);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pipe : {in, out, err, wake})
      for (int i = 0; i < 2; ++i)
        if (pipe[i] >= 0)
          ::close(pipe[i]);
  };
  // Close-on-exec keeps these ends out of other children, where a copy could hold a stream open
  // after its owner is gone.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return tl::unexpected(os_error(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without this the child would inherit this thread's blocked signals and the ignored SIGPIPE.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group with the child's own pid as its id, which close relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& pair : environment)
    envp.push_back(pair.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // An open write end here would keep the output from ever ending, hence the closes; -1 keeps
  // close_all from repeating them.
  in[0] = out[1] = err[1] = -1;
  if (rc != 0) {
    close_all();
    return tl::unexpected(os_error(rc));
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  return std::unique_ptr<McpTransport>(new StdioTransport(pid, in[1], out[0], err[0], wake[0], wake[1]));
}

} // namespace morvane::commands::mcp_client::manager
