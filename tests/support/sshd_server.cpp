#include "support/sshd_server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_modes.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/programs.hpp"

namespace morvane::test_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

void check(bool ok, const std::string& what) {
  if (!ok)
    throw std::runtime_error("sshd fixture: " + what);
}

void keygen(const fs::path& file, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "morvane-test"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-f", file.string()});
  auto result = run_program(argv);
  check(result.exit_code == 0, "ssh-keygen failed: " + result.err);
}

// Parent of each process, from /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent)
      parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  return parents;
}

std::vector<pid_t> descendants(pid_t root) {
  auto parents = process_parents();
  std::vector<pid_t> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents)
      if (parent == found[i])
        found.push_back(pid);
  }
  found.erase(found.begin());
  return found;
}

// False once the process is gone or only a zombie waiting for its new parent.
bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string current_user() {
  if (const passwd* entry = ::getpwuid(::geteuid()))
    return entry->pw_name;
  throw std::runtime_error("sshd fixture: no user name");
}

} // namespace

SshServer::SshServer() : SshServer(Options{}) {}

SshServer::SshServer(Options options) : options_(options), user_(current_user()) {
  // The server refuses to run without its privilege-separation folder when started as root.
  if (::geteuid() == 0)
    ::mkdir("/run/sshd", 0755);
  fs::create_directories(ssh_folder());
  fs::permissions(ssh_folder(), fs::perms::owner_all);
  fs::create_directories(workspace());
  generate_keys();
  // A port found free can be taken by another program before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = listening_port();
    write_config();
    if (launch())
      return;
  }
  throw std::runtime_error("sshd fixture: the server did not start; its log:\n" + log());
}

SshServer::~SshServer() {
  stop();
}

void SshServer::generate_keys() {
  const fs::path root = folder_.path();
  keygen(root / "host_ed25519", {"-t", "ed25519", "-N", ""});
  keygen(root / "host_rsa", {"-t", "rsa", "-b", "2048", "-N", ""});
  keygen(root / "host_ecdsa", {"-t", "ecdsa", "-N", ""});
  keygen(ed25519_key(), {"-t", "ed25519", "-N", ""});
  keygen(rsa_key(), {"-t", "rsa", "-b", "2048", "-N", ""});
  keygen(encrypted_key(), {"-t", "ed25519", "-N", "secret"});
  std::string authorized;
  for (const auto& key : {ed25519_key(), rsa_key(), encrypted_key()})
    authorized += read_file(fs::path(key.string() + ".pub"));
  write_file(root / "authorized_keys", authorized);
}

void SshServer::write_config() const {
  const fs::path root = folder_.path();
  std::ostringstream config;
  config << "ListenAddress 127.0.0.1\n"
         << "Port " << port_ << "\n"
         << "HostKey " << (root / "host_ed25519").string() << "\n"
         << "HostKey " << (root / "host_rsa").string() << "\n"
         << "HostKey " << (root / "host_ecdsa").string() << "\n"
         << "AuthorizedKeysFile " << (root / "authorized_keys").string() << "\n"
         << "PidFile " << (root / "sshd.pid").string() << "\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "MaxSessions " << options_.max_sessions << "\n"
         << "MaxStartups 100\n"
         << "LogLevel VERBOSE\n"
         // bash run by sshd reads the account's ~/.bashrc only at nesting level 1; starting sessions one level
         // deeper keeps the machine's own login scripts (slow, and not the test's) out of every command. A session
         // runs in the account's real home; cargo keeps its files here instead, and the user's settings folder is the
         // server's own (sshd reads one SetEnv line only).
         << "SetEnv SHLVL=1 CARGO_HOME=" << (root / "cargo").string() << " XDG_CONFIG_HOME=" << config_home().string();
  if (!options_.startup_script.empty()) {
    const fs::path script = root / "startup.sh";
    write_file(script, "unset BASH_ENV\n" + options_.startup_script + "\n");
    config << " BASH_ENV=" << script.string();
  }
  if (!options_.path_first.empty()) {
    const char* path = std::getenv("PATH");
    config << " PATH=" << options_.path_first << ":" << (path ? path : "/usr/bin:/bin");
  }
  config << "\n";
  write_file(root / "sshd_config", config.str());
}

bool SshServer::launch() {
  const std::string config = (folder_.path() / "sshd_config").string();
  const std::string log_path = (folder_.path() / "sshd.log").string();
  std::vector<std::string> argv = {kSshd, "-D", "-e", "-f", config};
  std::vector<char*> args;
  for (auto& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  check(log_fd >= 0, "cannot open the log");
  pid_t pid = ::fork();
  check(pid >= 0, "fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(log_fd, STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    if (options_.held_to_file_modes)
      hold_process_to_file_modes();
    ::execv(kSshd, args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (port_answers(port_))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void SshServer::stop() {
  if (pid_ <= 0)
    return;
  // Each connection's server process starts a session of its own, so neither a signal to the listener nor one
  // to its process group reaches it: end every process below the listener, as a restart of the machine's
  // server would end its connections, and leave no command of a test running.
  auto below = descendants(pid_);
  ::kill(pid_, SIGTERM);
  for (pid_t pid : below)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : below) {
    while (alive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void SshServer::start() {
  if (pid_ > 0)
    return;
  check(launch(), "the server did not start again; its log:\n" + log());
}

std::string SshServer::host_key(std::string_view type) const {
  std::string text = read_file(folder_.path() / ("host_" + std::string(type) + ".pub"));
  // "<type name> <base64> <comment>": the comment is not part of the key.
  auto first = text.find(' ');
  auto second = first == std::string::npos ? first : text.find(' ', first + 1);
  return text.substr(0, second);
}

std::string SshServer::log() const {
  return read_file(folder_.path() / "sshd.log");
}

int SshServer::log_count(std::string_view text) const {
  std::istringstream lines(log());
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

} // namespace morvane::test_support
