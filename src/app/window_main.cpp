#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/setup.hpp"
#include "core/runtime.hpp"
#include "logging/panic_hook.hpp"
#include "shell/gtk/gtk_shell.hpp"

// morvane-window: the desktop program, started by `morvane` without --headless. The only program that links GTK
// and WebKit; `--headless` works here too.
int main(int argc, char** argv) {
  morvane::set_up_allocator();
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
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (!token || !*token)
    token = std::getenv("DESKTOP_STARTUP_ID");
  const morvane::app::WindowShell window{
      [] { return morvane::shell::gtk::display_available(); },
      []() -> std::shared_ptr<morvane::shell::Backend> { return std::make_shared<morvane::shell::gtk::GtkShell>(); },
      token ? std::string(token) : std::string()};
  return morvane::logger::run_main([&] { return morvane::app::run(options, &window); });
}
