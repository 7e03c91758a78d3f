// What a hostile peer gets out of the system, measured on loopback with the real limits:
// - the rate at which wrong PINs are judged when 256 addresses of 127.0.0.0/8 each hold many WebSockets and send
//   wrong PINs as fast as they are answered (the README's guessing figure rests on this rate);
// - the peak resident memory and the time of `fetch_url` and `fetch_url_as_markdown` on a page that never ends.
// Prints one "NAME value" line per figure. Usage: bench_hostile_inputs [seconds of guessing, default 60].

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/docs.hpp"
#include "http/test_server.hpp"
#include "remote/server.hpp"
#include "remote/ws_client.hpp"
#include "settings/credentials.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_app.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

// Wrong PINs from 256 addresses at once for `seconds`; prints how many were judged and the rate.
void guessing(const shell::AppHandle& app, int seconds) {
  auto started = commands::remote_server::start_server(app, "135790", 0);
  if (!started) {
    std::cerr << started.error().message << "\n";
    std::exit(1);
  }
  const auto port = commands::remote_server::get_remote_server_status().port;
  std::atomic<long> judged{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> guessers;
  for (int address = 0; address < 256; ++address)
    guessers.emplace_back([&, address] {
      const std::string source = fmt::format("127.1.{}.{}", address / 250, address % 250 + 1);
      int guess = address * 1000;
      // A connection sends one wrong PIN at a time and sends the next when it is answered; a closed one (five
      // wrong PINs, the login time, a cap) is opened again.
      while (Clock::now() < end) {
        remote_test::WsClient client(port, remote_test::WsOptions{std::nullopt, std::nullopt, source, ""});
        if (client.handshake_error()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
          if (left.count() <= 0)
            break;
          client.send(nlohmann::json{{"type", "Auth"}, {"pin", fmt::format("{:06}", guess++ % 1000000)}}.dump());
          if (!client.receive(left))
            break;
          ++judged;
        }
      }
    });
  for (auto& guesser : guessers)
    guesser.join();
  commands::remote_server::stop_server();
  std::cout << "GUESSING_SECONDS " << seconds << "\n";
  std::cout << "WRONG_PINS_JUDGED " << judged.load() << "\n";
  std::cout << "WRONG_PINS_PER_HOUR " << judged.load() * 3600.0 / seconds << "\n";
}

void endless_page(const user_settings::AppData& data) {
  testing::TestServer server;
  server.route("/endless", [](const testing::ScriptedRequest&, testing::Responder& out) {
    out.start(200, {{"Content-Type", "text/html"}});
    const std::string paragraph = "<p>" + std::string(64 * 1024, 'a') + "</p>";
    while (out.chunk(paragraph)) {
    }
  });
  (void)user_settings::credentials::set_email(data, "bench@example.test");
  const long before = peak_rss_kb();
  auto begun = Clock::now();
  auto plain = commands::system::fetch_url(server.url("/endless"));
  const double plain_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  begun = Clock::now();
  auto markdown = commands::docs::fetch_url_as_markdown(data, server.url("/endless"));
  const double markdown_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  std::cout << "FETCH_URL_ENDLESS_SECONDS " << plain_seconds << (plain ? "" : " (failed)") << "\n";
  std::cout << "FETCH_URL_AS_MARKDOWN_ENDLESS_SECONDS " << markdown_seconds << (markdown ? "" : " (failed)") << "\n";
  std::cout << "ENDLESS_PAGE_PEAK_RSS_GROWTH_MB " << (peak_rss_kb() - before) / 1024.0 << "\n";
}

} // namespace

int main(int argc, char** argv) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  test_support::TempApp temp;
  endless_page(temp.app);

  auto shell_impl = std::make_shared<shell::headless::HeadlessShell>();
  std::promise<void> ready;
  shell::App app = shell::Builder()
                       .window(shell::WindowConfig{"main", "Morvane"})
                       .restart_by_exec(false)
                       .on_run_event([&](const shell::AppHandle&, const shell::RunEvent& event) {
                         if (event.kind == shell::RunEventKind::ready)
                           ready.set_value();
                       })
                       .build(shell_impl);
  std::thread loop([&] { (void)app.run(); });
  ready.get_future().wait();
  guessing(app.handle(), seconds);
  app.handle().exit(0);
  loop.join();
  return 0;
}
