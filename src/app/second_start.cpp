#include "app/second_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/descriptor.hpp"
#include "logging/log.hpp"

namespace morvane::app {

namespace {

constexpr const char* kPresentTarget = "app_lib::second_start";
constexpr const char* kSocketFile = "morvane.sock";
constexpr std::string_view kRequest = "present";
// Startup ids are a few dozen bytes ("<launcher>-<pid>-<host>-<program>-<n>_TIME<time>", or a token).
constexpr std::size_t kStartupIdLimit = 200;
constexpr std::string_view kPresented = "presented";
constexpr std::string_view kNotPresented = "not presented";
// A request or an answer is one short line; a peer that sends more, or nothing, is not read on.
constexpr std::size_t kLineLimit = 256;
constexpr std::chrono::milliseconds kPeerLimit{1000};
constexpr std::chrono::milliseconds kMainThreadLimit = kPresentAnswerLimit - std::chrono::milliseconds(1500);

struct Address {
  sockaddr_un address{};
  socklen_t size = 0;
};

// The socket's address: its path, or, when the path is too long for an address (108 bytes), the same file reached
// through /proc/self/fd and `directory`, opened here on the folder and kept by the caller while the address is used.
std::optional<Address> address_of(const std::filesystem::path& folder, Descriptor& directory) {
  std::string path = (folder / kSocketFile).string();
  Address made;
  made.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof made.address.sun_path) {
    directory = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
      return std::nullopt;
    path = fmt::format("/proc/self/fd/{}/{}", directory.get(), kSocketFile);
  }
  std::memcpy(made.address.sun_path, path.c_str(), path.size() + 1);
  made.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return made;
}

void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Whether the process at the other end of `fd` runs as this process's user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == ::geteuid();
}

// The first line `fd` sends, without its newline; nullopt when it sends none of at most kLineLimit bytes before its
// end or its receive limit.
std::optional<std::string> read_line(int fd) {
  std::string text;
  char buffer[kLineLimit];
  while (text.size() < kLineLimit) {
    const ssize_t got = ::recv(fd, buffer, kLineLimit - text.size(), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = text.find('\n'); end != std::string::npos)
      return text.substr(0, end);
  }
  return std::nullopt;
}

bool send_line(int fd, std::string_view text) {
  return send_all(fd, std::string(text) + "\n");
}

// Whether `id` can be a startup id: printable ASCII without spaces, and short.
bool startup_id_word(std::string_view id) {
  return !id.empty() && id.size() <= kStartupIdLimit &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The startup id of a request ("present" or "present <id>"); nullopt when the line is no request.
std::optional<std::string> requested_startup_id(std::string_view line) {
  if (line == kRequest)
    return std::string();
  if (!line.starts_with(kRequest) || line.size() <= kRequest.size() || line[kRequest.size()] != ' ')
    return std::nullopt;
  const std::string_view id = line.substr(kRequest.size() + 1);
  if (!startup_id_word(id))
    return std::nullopt;
  return std::string(id);
}

// Brings the main window, or the first window left when it was closed, to the front on the main thread (a hidden or
// minimised window shows again); whether it did, false too when the main thread did not get to it in time.
bool present_window(const shell::AppHandle& app, std::string startup_id, const CancellationToken& stopping) {
  auto [sender, receiver] = make_oneshot<bool>();
  app.run_on_main([app, startup_id = std::move(startup_id), sender = std::move(sender)]() mutable {
    std::string label = "main";
    if (!app.window_exists(label)) {
      const auto windows = app.windows();
      label = windows.empty() ? std::string() : windows.front();
    }
    const bool shown = !label.empty() && app.focus_window(label, startup_id).has_value();
    if (shown)
      logger::info(kPresentTarget, "[window] A second start on the data folder brought the window `{}` to the front",
                   label);
    sender.send(shown);
  });
  try {
    return receiver.wait_for(kMainThreadLimit, stopping).value_or(false);
  } catch (const Cancelled&) {
    return false;
  }
}

} // namespace

std::unique_ptr<PresentListener> PresentListener::open(const std::filesystem::path& folder) {
  Descriptor directory;
  const auto address = address_of(folder, directory);
  if (!address)
    return nullptr;
  const auto file = folder / kSocketFile;
  // Only a socket is replaced: anything else of that name is not the program's to remove.
  struct stat found {};
  if (::lstat(file.c_str(), &found) == 0 && S_ISSOCK(found.st_mode))
    ::unlink(file.c_str());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0)
    return nullptr;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->size) != 0)
    return nullptr;
  if (::chmod(file.c_str(), 0600) != 0 || ::listen(socket.get(), 8) != 0) {
    ::unlink(file.c_str());
    return nullptr;
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::unlink(file.c_str());
    return nullptr;
  }
  return std::unique_ptr<PresentListener>(
      new PresentListener(file, std::move(socket), Descriptor(stop[0]), Descriptor(stop[1])));
}

PresentListener::PresentListener(std::filesystem::path file, Descriptor socket, Descriptor stop_read,
                                 Descriptor stop_write)
    : file_(std::move(file)), socket_(std::move(socket)), stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)) {}

PresentListener::~PresentListener() {
  stopping_.cancel();
  (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable())
    thread_.join();
  // The folder is still held: no other program has put its own socket there.
  ::unlink(file_.c_str());
}

void PresentListener::serve(shell::AppHandle app) {
  if (thread_.joinable())
    return;
  app_ = std::move(app);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "present-listen");
    answer_requests();
  });
}

void PresentListener::answer_requests() {
  for (;;) {
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (waits[1].revents != 0)
      return;
    Descriptor peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() >= 0)
      answer(std::move(peer));
  }
}

void PresentListener::answer(Descriptor peer) {
  if (!same_user(peer.get()))
    return;
  set_time_limit(peer.get(), SO_RCVTIMEO, kPeerLimit);
  set_time_limit(peer.get(), SO_SNDTIMEO, kPeerLimit);
  const auto line = read_line(peer.get());
  auto startup_id = line ? requested_startup_id(*line) : std::nullopt;
  if (!startup_id)
    return;
  (void)send_line(peer.get(), present_window(app_, std::move(*startup_id), stopping_) ? kPresented : kNotPresented);
}

bool ask_holder_to_present(const std::filesystem::path& folder, const std::string& startup_id,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Descriptor directory;
  const auto address = address_of(folder, directory);
  if (!address)
    return false;
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0)
    return false;
  // A connection to a listener whose queue is full waits for room up to the send limit.
  set_time_limit(socket.get(), SO_SNDTIMEO, limit);
  int connected = -1;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->size);
  } while (connected != 0 && errno == EINTR);
  const std::string request =
      startup_id_word(startup_id) ? fmt::format("{} {}", kRequest, startup_id) : std::string(kRequest);
  if (connected != 0 || !same_user(socket.get()) || !send_line(socket.get(), request))
    return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return false;
  set_time_limit(socket.get(), SO_RCVTIMEO, left);
  return read_line(socket.get()) == kPresented;
}

} // namespace morvane::app
