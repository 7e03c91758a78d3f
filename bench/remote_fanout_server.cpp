// The remote-access server as bench/remote_fanout.mjs drives it: starts on a free port of this machine, prints
// "PORT <port> PIN <pin>", then on "go <count> <bytes>" queues <count> events of about <bytes> bytes each for every
// signed-in browser (each carrying the monotonic clock in nanoseconds), and on "quit" prints "PEAK_RSS_KB <n>" and
// ends. Events are queued the way the forwarders queue them, without the shell's listener thread in between.

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "remote/server.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"

using namespace morvane;
using namespace morvane::shell;

namespace {

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

} // namespace

int main() {
  auto shell = std::make_shared<headless::HeadlessShell>();
  std::promise<void> ready;
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .restart_by_exec(false)
                .on_run_event([&](const AppHandle&, const RunEvent& event) {
                  if (event.kind == RunEventKind::ready)
                    ready.set_value();
                })
                .build(shell);
  std::thread loop([&] { (void)app.run(); });
  ready.get_future().wait();

  const std::string pin = "246810";
  if (auto started = commands::remote_server::start_server(app.handle(), pin, 0); !started) {
    std::cerr << started.error().message << "\n";
    return 1;
  }
  std::cout << "PORT " << commands::remote_server::get_remote_server_status().port << " PIN " << pin << std::endl;

  std::string command;
  while (std::cin >> command) {
    if (command == "go") {
      std::size_t count = 0, bytes = 0;
      std::cin >> count >> bytes;
      const std::string pad(bytes > 64 ? bytes - 64 : 0, 'x');
      for (std::size_t i = 0; i < count; ++i) {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        nlohmann::json payload{
            {"n", i}, {"t", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}, {"pad", pad}};
        commands::remote_server::forward_event("toast-event", payload);
      }
      std::cout << "SENT" << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  std::cout << "PEAK_RSS_KB " << peak_rss_kb() << std::endl;
  commands::remote_server::stop_server();
  app.handle().exit(0);
  loop.join();
  return 0;
}
