// A program that restarts itself once through the shell: the first run opens a descriptor without
// close-on-exec and asks for a restart; the second run notes whether that descriptor survived and exits 7.
// Every run appends its arguments to the marker file named by its first argument.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  std::string marker = argv[1];
  int runs = 0;
  {
    std::ifstream in(marker);
    std::string line;
    while (std::getline(in, line))
      ++runs;
  }
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += std::string(i > 1 ? "|" : "") + argv[i];
  const int kept_fd = 100;
  if (runs == 1)
    line += ::fcntl(kept_fd, F_GETFD) < 0 ? " fd-closed" : " fd-inherited";
  std::ofstream(marker, std::ios::app) << line << '\n';

  if (runs == 0) {
    int fd = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ::dup2(fd, kept_fd);
  }
  using namespace morvane::shell;
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .setup([runs](const AppHandle& app) -> morvane::Result<void> {
                  if (runs == 0) {
                    app.request_restart();
                  } else {
                    app.exit(7);
                  }
                  return {};
                })
                .build(std::make_shared<headless::HeadlessShell>());
  auto result = app.run();
  return result ? *result : 3;
}
