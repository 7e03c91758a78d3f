#include "app/exit_signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "logging/log.hpp"

namespace morvane::app {

namespace {

constexpr const char* kSignalsTarget = "app_lib::signals";

// Written by the handler, read by the waiting thread.
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

} // namespace

void exit_on_signals(const shell::AppHandle& app) {
  if (signal_pipe[0] >= 0)
    return;
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    logger::warn(kSignalsTarget, "[signals] Cannot follow the end signals: no pipe");
    return;
  }
  std::thread([app] {
    unsigned char number = 0;
    ssize_t got = 0;
    while ((got = ::read(signal_pipe[0], &number, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1)
      return;
    logger::info(kSignalsTarget, "[signals] Signal {} received: stopping the running answers and ending",
                 static_cast<int>(number));
    app.exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = &on_exit_signal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for the orderly end; the handler is then reset, so a second one ends the program at once.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int number : std::array{SIGTERM, SIGINT, SIGHUP})
    ::sigaction(number, &action, nullptr);
}

} // namespace morvane::app
