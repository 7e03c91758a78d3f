/*
 * Takes the real user's shell from the password database, falls back to bash when the look-up
 * fails or names another shell, and builds the argument vectors around it.
 */
#include "workspace/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

namespace morvane::workspace_executor {

namespace {

std::string shell_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr)
    return {};
  // The text lies in `buffer`, so it is copied out before that is freed.
  return found->pw_shell;
}

} // namespace

std::string login_shell() {
  // The password database does not change under a running program; one look-up serves every command.
  static const std::string shell = [] {
    std::string from_database = shell_from_password_database();
    std::string_view name(from_database);
    // With no "/", rfind gives npos and npos + 1 wraps to 0, so a bare name stays whole;
    // "/bin/zsh" loses 5 characters.
    name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
    return name == "bash" || name == "zsh" ? from_database : std::string("bash");
  }();
  return shell;
}

std::vector<std::string> login_shell_argv(std::string_view command) {
  return {login_shell(), "-l", "-c", std::string(command)};
}

} // namespace morvane::workspace_executor
