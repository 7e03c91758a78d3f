#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

#include "app/command_table.hpp"
#include "app/setup.hpp"
#include "core/runtime.hpp"
#include "logging/panic_hook.hpp"
#include "rows/typescript.hpp"

// morvane-core: the headless program, started by `morvane --headless`. It takes command calls as JSON lines on
// standard input and answers on standard output (log lines then go to standard error), and links neither GTK nor
// WebKit, so the headless start does not pay for loading them. `--describe-commands <file>` writes the TypeScript
// argument types of every command for the interface's build and ends.
int main(int argc, char** argv) {
  morvane::set_up_allocator();
  if (argc == 3 && std::strcmp(argv[1], "--describe-commands") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << morvane::rows::describe_typescript(morvane::app::command_table(), morvane::app::event_table());
    return out.good() ? 0 : 1;
  }
  // Standard input and output carry the command lines and nothing else writes to them through C's streams: left
  // in step with those, every byte of a line costs a call into C's stream, which for a whole chat's line dominates
  // the command. The input is not tied to the output either, since another thread writes the output.
  std::ios_base::sync_with_stdio(false);
  std::cin.tie(nullptr);
  morvane::logger::install_panic_hook();
  // A peer that closes a socket must end that write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  morvane::app::Options options;
  options.headless = true;
  options.console = stderr;
  return morvane::logger::run_main([&] { return morvane::app::run(options); });
}
