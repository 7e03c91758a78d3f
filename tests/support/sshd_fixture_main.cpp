// The test sshd as a program, for the browser tests: starts the server, prints one JSON line naming its port, the
// login user, the client's home and the workspace folder, and runs until its standard input closes.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sshd_server.hpp"

int main() {
  morvane::test_support::SshServer server;
  nlohmann::json line = {{"port", server.port()},
                         {"user", server.user()},
                         {"home", server.home().string()},
                         {"workspace", server.workspace().string()}};
  std::cout << line.dump() << std::endl;
  for (std::string ignored; std::getline(std::cin, ignored);) {
  }
  return 0;
}
