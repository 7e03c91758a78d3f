// Port forwarding through a remote executor's SSH connection: one accept task per forward, two pumps per
// forwarded connection (one each way), and the three commands.

#include <atomic>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/descriptor.hpp"
#include "core/os_error.hpp"
#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "workspace/pool.hpp"
#include "workspace/port_forwarding.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_router.hpp"
#include "workspace/ssh_connection.hpp"

namespace morvane::workspace_executor {

namespace {

constexpr std::string_view kTarget = "app_lib::workspace_executor::remote";
constexpr std::size_t kPumpBuffer = 8192;

std::atomic<std::uint64_t> next_forward_id{1};

} // namespace

// The table's entry of one forward. Its stop signal is an event descriptor the accept task polls; dropping the
// entry signals it too, so a forward taken out of the table never keeps accepting.
struct RemoteExecutor::Forward {
  std::uint64_t id = next_forward_id++;
  std::shared_ptr<Descriptor> stop = std::make_shared<Descriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  TaskHandle accept_task;
  std::uint16_t local_port = 0;

  void signal_stop() const {
    std::uint64_t one = 1;
    (void)!::write(stop->get(), &one, sizeof one);
  }
  ~Forward() { signal_stop(); }
};

Result<std::uint16_t> RemoteExecutor::start_forward(std::uint16_t remote_port, std::uint16_t local_port,
                                                    const CancellationToken& token) {
  auto already = [&] { return fail("Remote port {} is already being forwarded", remote_port); };
  {
    std::lock_guard lock(forwards_mutex_);
    if (forwards_.contains(remote_port))
      return already();
  }
  auto self = weak_from_this().lock();
  if (!self)
    return fail_text("Port forwarding needs a shared executor");
  MORVANE_TRY(connect(token));

  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0)
    return fail("Failed to bind local port: {}", os_error_text(errno));
  // Lets the port be bound again at once after an unforward while old connections linger in TIME_WAIT; two
  // listeners on one port are still refused.
  int yes = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(local_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail("Failed to bind local port: {}", os_error_text(errno));
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail("Failed to get local port: {}", os_error_text(errno));
  const std::uint16_t bound = ntohs(address.sin_port);

  std::lock_guard lock(forwards_mutex_);
  // Another forward of this port may have been made while this one connected: the one already answered stays.
  if (forwards_.contains(remote_port))
    return already();
  auto forward = std::make_shared<Forward>();
  forward->local_port = bound;
  SpawnOptions options;
  options.name = "ssh-forward";
  int fd = listener.release();
  forward->accept_task = Runtime::global().spawn_dedicated(
      [self, stop = forward->stop, id = forward->id, fd, remote_port](const CancellationToken&) {
        Descriptor owned(fd);
        self->accept_loop(owned.get(), stop->get(), id, remote_port);
      },
      std::move(options));
  forwards_[remote_port] = std::move(forward);
  return bound;
}

void RemoteExecutor::accept_loop(int listener, int stop_fd, std::uint64_t forward_id, std::uint16_t remote_port) {
  for (;;) {
    pollfd waits[2] = {{stop_fd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      logger::error(kTarget, "[ssh] Port forward accept error (remote:{}): {}", remote_port, os_error_text(errno));
      break;
    }
    if (waits[0].revents != 0)
      break;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (socket < 0) {
      // A client that gave up between poll and accept is no failure of the forward.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
        continue;
      logger::error(kTarget, "[ssh] Port forward accept error (remote:{}): {}", remote_port, os_error_text(errno));
      break;
    }
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    logger::debug(kTarget, "[ssh] Port forward: new connection from {}:{} for remote:{}", text, ntohs(peer.sin_port),
                  remote_port);
    SpawnOptions options;
    options.name = "ssh-fwd-conn";
    (void)Runtime::global().spawn_dedicated(
        [self = shared_from_this(), socket, remote_port](const CancellationToken&) {
          self->forward_connection(socket, remote_port);
        },
        std::move(options));
  }
  // Only this forward's own entry goes: a forward of the same port made after an unforward stays.
  std::lock_guard lock(forwards_mutex_);
  auto found = forwards_.find(remote_port);
  if (found != forwards_.end() && found->second->id == forward_id)
    forwards_.erase(found);
}

void RemoteExecutor::forward_connection(int socket_fd, std::uint16_t remote_port) {
  auto socket = std::make_shared<Descriptor>(socket_fd);
  auto opened = open_forward_channel(remote_port);
  if (!opened) {
    logger::error(kTarget, "[ssh] Port forward connection error (remote:{}): {}", remote_port, opened.error().message);
    return;
  }
  std::shared_ptr<ssh::SshChannel> channel = std::move(*opened);

  // Server to local, on a thread of its own. The server's end of file half-closes the local socket, so a client
  // still sending is heard to the end; the channel's close ends the local side altogether.
  auto self = shared_from_this();
  SpawnOptions options;
  options.name = "ssh-fwd-down";
  auto down = Runtime::global().spawn_dedicated(
      [self, socket, channel](const CancellationToken&) {
        bool writable = true;
        for (;;) {
          // No time limit on an idle connection; the finite deadline only keeps the wait's arithmetic sound.
          auto event = channel->next(std::chrono::steady_clock::now() + std::chrono::hours(1), never_cancelled());
          if (!event)
            continue;
          if (event->kind == ssh::ChannelEvent::Kind::closed)
            break;
          if (event->kind == ssh::ChannelEvent::Kind::out && writable) {
            self->touch();
            if (!send_all(socket->get(), event->data))
              break;
          } else if (event->kind == ssh::ChannelEvent::Kind::eof && writable) {
            ::shutdown(socket->get(), SHUT_WR);
            writable = false;
          }
        }
        ::shutdown(socket->get(), SHUT_RDWR);
      },
      std::move(options));

  // Local to server: the local end of file becomes the channel's, and the server's answer still comes back.
  std::string buffer(kPumpBuffer, '\0');
  for (;;) {
    ssize_t got = ::recv(socket->get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    touch();
    if (!channel->write(std::string_view(buffer.data(), static_cast<std::size_t>(got)), never_cancelled()))
      break;
  }
  channel->send_eof();
  (void)down; // runs on until the channel closes; it holds the socket and the channel
}

void RemoteExecutor::stop_all_forwards() {
  std::map<std::uint16_t, std::shared_ptr<Forward>> taken;
  {
    std::lock_guard lock(forwards_mutex_);
    taken.swap(forwards_);
  }
  for (auto& [port, forward] : taken)
    forward->signal_stop(); // handles released unwaited
}

Result<void> RemoteExecutor::stop_forward(std::uint16_t remote_port) {
  std::shared_ptr<Forward> forward;
  {
    std::lock_guard lock(forwards_mutex_);
    auto found = forwards_.find(remote_port);
    if (found == forwards_.end())
      return fail("Remote port {} is not being forwarded", remote_port);
    forward = std::move(found->second);
    forwards_.erase(found);
  }
  forward->signal_stop();
  forward->accept_task.wait();
  return {};
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> RemoteExecutor::list_forwards() const {
  std::lock_guard lock(forwards_mutex_);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const auto& [port, forward] : forwards_)
    pairs.emplace_back(port, forward->local_port);
  return pairs;
}

} // namespace morvane::workspace_executor

namespace morvane::commands::port_forwarding {

namespace {

Result<workspace_executor::RemoteExecutor*>
remote_executor_for(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool, std::string_view path,
                    std::shared_ptr<workspace_executor::WorkspaceExecutor>& keep) {
  auto executor = MORVANE_TRY(remote_router::executor_for_path(data, pool, path));
  if (!executor)
    return fail_text("Not a remote workspace");
  keep = executor;
  auto* remote = workspace_executor::executor_cast<workspace_executor::RemoteExecutor>(*keep);
  if (!remote)
    return fail_text("Executor is not a RemoteExecutor");
  return remote;
}

} // namespace

Result<std::uint16_t> forward_port(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool,
                                   std::string_view workspace_path, std::uint16_t remote_port,
                                   std::optional<std::uint16_t> local_port) {
  std::shared_ptr<workspace_executor::WorkspaceExecutor> keep;
  auto remote = MORVANE_TRY(remote_executor_for(data, pool, workspace_path, keep));
  return (remote)->start_forward(remote_port, local_port.value_or(0), never_cancelled());
}

Result<void> unforward_port(const user_settings::AppData& data, workspace_executor::ExecutorPool& pool,
                            std::string_view workspace_path, std::uint16_t remote_port) {
  std::shared_ptr<workspace_executor::WorkspaceExecutor> keep;
  auto remote = MORVANE_TRY(remote_executor_for(data, pool, workspace_path, keep));
  return (remote)->stop_forward(remote_port);
}

Result<std::vector<ForwardedPortInfo>> list_forwarded_ports(const user_settings::AppData& data,
                                                            workspace_executor::ExecutorPool& pool,
                                                            std::string_view workspace_path) {
  std::shared_ptr<workspace_executor::WorkspaceExecutor> keep;
  auto remote = MORVANE_TRY(remote_executor_for(data, pool, workspace_path, keep));
  std::vector<ForwardedPortInfo> listed;
  for (auto [remote_port, local_port] : (remote)->list_forwards())
    listed.push_back(ForwardedPortInfo{remote_port, local_port, "active"});
  return listed;
}

} // namespace morvane::commands::port_forwarding
