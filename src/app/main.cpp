#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "app/command_table.hpp"
#include "app/setup.hpp"
#include "logging/panic_hook.hpp"
#include "rows/typescript.hpp"

// `morvane` opens the desktop window; `morvane --headless` runs without a display, taking command calls as JSON
// lines on standard input and answering on standard output (log lines then go to standard error).
//
// The window lives in a program of its own, morvane-window beside this one: this program links neither GTK nor
// WebKit, so the headless start does not pay for loading them. Without --headless it becomes that program.
// `morvane --describe-commands <file>` writes the TypeScript argument types of every command for the interface's
// build and ends.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--describe-commands") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << morvane::rows::describe_typescript(morvane::app::command_table());
    return out.good() ? 0 : 1;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    headless = headless || std::strcmp(argv[i], "--headless") == 0;
  if (!headless) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    auto window = (error ? std::filesystem::path(argv[0]) : self).parent_path() / "morvane-window";
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "morvane: cannot start %s: %s\n", window.c_str(), std::strerror(errno));
    return 1;
  }
  morvane::logger::install_panic_hook();
  // A peer that closes a socket must end that write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  morvane::app::Options options;
  options.headless = true;
  options.console = stderr;
  return morvane::logger::run_main([&] { return morvane::app::run(options); });
}
