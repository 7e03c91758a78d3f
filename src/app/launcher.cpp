#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// `morvane`: the command a user types. `morvane` opens the desktop window; `morvane --headless` runs without a
// display, taking command calls as JSON lines on standard input and answering on standard output; `morvane
// --describe-commands <file>` writes the interface's command argument types. It only chooses the program and
// becomes it: morvane-window (GTK and WebKit) or morvane-core (neither). Either program loads dozens of
// libraries before its first line runs, so this one loads none but the C library, linked in, and the window's start
// does not pay for the core's libraries, nor the headless start for the window's.
int main(int argc, char** argv) {
  bool core = argc == 3 && std::strcmp(argv[1], "--describe-commands") == 0;
  for (int i = 1; i < argc && !core; ++i)
    core = std::strcmp(argv[i], "--headless") == 0;
  const char* name = core ? "morvane-core" : "morvane-window";

  // Beside this program's own file, wherever it was started from.
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    length = static_cast<ssize_t>(std::strlen(argv[0]));
    if (length >= static_cast<ssize_t>(sizeof path))
      length = 0;
    std::memcpy(path, argv[0], static_cast<std::size_t>(length));
  }
  while (length > 0 && path[length - 1] != '/')
    --length;
  std::snprintf(path + length, sizeof path - static_cast<std::size_t>(length), "%s", name);

  // The allocator takes the pages of a large block (a whole chat's answer runs to tens of megabytes) in 4 KB page
  // faults; asked for huge pages it takes them 2 MB at a time. Tunables are read only as a program
  // starts, so they are set here, and only when the user has none of their own; the program removes them again
  // (with the mark) before it starts anything, so its child processes get the user's environment.
  if (!std::getenv("GLIBC_TUNABLES")) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
    ::setenv("MORVANE_LAUNCHER_TUNABLES", "1", 1);
  }
  ::execv(path, argv);
  std::fprintf(stderr, "morvane: cannot start %s: %s\n", path, std::strerror(errno));
  return 1;
}
