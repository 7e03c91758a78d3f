#include <csignal>
#include <cstring>

#include "app/setup.hpp"
#include "logging/panic_hook.hpp"

// `morvane` opens the desktop window; `morvane --headless` runs without a display, taking command calls as JSON
// lines on standard input and answering on standard output (log lines then go to standard error).
int main(int argc, char** argv) {
  morvane::logger::install_panic_hook();
  // A peer that closes a socket must end that write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  morvane::app::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
      options.console = stderr;
    }
  }
  return morvane::logger::run_main([&] { return morvane::app::run(options); });
}
