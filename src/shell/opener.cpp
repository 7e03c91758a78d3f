/*
 * Hands a target to the desktop through xdg-open and tells by scheme which links may leave the
 * interface. spawn_opener does not consult is_external_link, so the caller has to ask it first
 * where the filter matters.
 */
#include "shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/runtime.hpp"
#include "core/text.hpp"

extern char** environ;

namespace morvane::shell {

Result<void> spawn_opener(const std::string& target) {
  if (target.empty())
    return fail_text("nothing to open");
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0)
    return fail("cannot start xdg-open: {}", std::strerror(error));
  Runtime::global().spawn([pid](const CancellationToken&) {
    int status = 0;
    // Collects the child so that no zombie remains; a signal that interrupts the wait starts it
    // over.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

bool is_external_link(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos)
    return false;
  const std::string scheme = ascii_lowercase(uri.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

} // namespace morvane::shell
