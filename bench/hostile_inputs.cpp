// What a hostile peer gets out of the system, measured on loopback with the real limits:
// - how many wrong PINs are judged when 256 addresses of 127.0.0.0/8 send wrong PINs as fast as they are answered,
//   how soon PIN logins pause, and then how soon a paired browser signs in and a new one is told of the pause (the
//   README's figures rest on these);
// - how long the user takes to load the page and sign in while 7 addresses hold 20 idle connections each;
// - the peak memory while 20 connections send calls and logins before the PIN without reading the answers;
// - the peak resident memory and the time of `fetch_url` and `fetch_url_as_markdown` on a page that never ends;
// - the `morvane --headless` program's peak resident memory and the time to the run's end for provider answers
//   without end (of text, and of chunks that carry none), for one event of 1 GiB, and for an answer without end
//   while nobody reads the program's output (read again once the provider's transfer has stopped); and for read_file
//   on a file of 99 MB of NUL bytes.
// - how soon a guesser undoes Resume, and how long the owner takes to pair a new browser by the desktop's Allow while
//   256 addresses keep guessing;
// Prints one "NAME value" line per figure. Usage: bench_hostile_inputs [seconds of idle connections, default 60]
// [remote: the remote-access figures only].

#include <algorithm>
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
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/processes.hpp"
#include "support/provider_standin.hpp"
#include "support/temp_app.hpp"
#include "support/temp_folder.hpp"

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

std::string auth(std::string_view pin) {
  return nlohmann::json{{"type", "Auth"}, {"pin", pin}}.dump();
}

// Milliseconds from connecting to the answer of one login; -1 when it was not `accepted` (or refused) or never came.
double login_ms(std::uint16_t port, const std::string& login, bool accepted = true) {
  const auto begun = Clock::now();
  remote_test::WsClient client(port);
  if (client.handshake_error())
    return -1;
  client.send(login);
  for (;;) {
    auto text = client.receive(std::chrono::seconds(30));
    if (!text)
      return -1;
    auto answer = nlohmann::json::parse(*text);
    if (answer.value("type", "") == "AuthResult")
      return answer.value("success", false) == accepted
                 ? std::chrono::duration<double, std::milli>(Clock::now() - begun).count()
                 : -1;
  }
}

// "NAME_MS_MEDIAN m", "NAME_MS_MAX m" and the number of failed logins.
void print_logins(const std::string& name, std::vector<double> times) {
  const auto failed = std::count(times.begin(), times.end(), -1.0);
  std::erase(times, -1.0);
  std::sort(times.begin(), times.end());
  std::cout << name << "_MS_MEDIAN " << (times.empty() ? -1 : times[times.size() / 2]) << "\n";
  std::cout << name << "_MS_MAX " << (times.empty() ? -1 : times.back()) << "\n";
  std::cout << name << "_FAILED " << failed << "\n";
}

std::uint16_t start(const shell::AppHandle& app, const std::string& pin) {
  auto started = commands::remote_server::start_server(app, pin, 0);
  if (!started) {
    std::cerr << started.error().message << "\n";
    std::exit(1);
  }
  return commands::remote_server::get_remote_server_status().port;
}

// Wrong PINs from 256 addresses at once, each sent as soon as the last was answered, until PIN logins pause: how
// many were judged, how long that took, and then how soon a paired browser signs in and a new one is told of the
// pause.
void guessing(const shell::AppHandle& app) {
  const std::uint16_t port = start(app, "135790");
  remote_test::WsClient phone(port);
  phone.send(auth("135790"));
  const std::string token = nlohmann::json::parse(phone.receive().value_or("{}")).value("token", "");
  const std::string token_login = nlohmann::json{{"type", "AuthToken"}, {"token", token}}.dump();
  std::atomic<bool> paused{false};
  std::promise<Clock::time_point> paused_at;
  auto listener = app.listen("remote-access-paused", [&](const nlohmann::json&) {
    if (!paused.exchange(true))
      paused_at.set_value(Clock::now());
  });
  std::atomic<long> judged{0}, told_to_wait{0};
  const auto begun = Clock::now();
  std::vector<std::thread> guessers;
  for (int address = 0; address < 256; ++address)
    guessers.emplace_back([&, address] {
      const std::string source = fmt::format("127.1.{}.{}", address / 250, address % 250 + 1);
      int guess = address * 1000;
      while (!paused) {
        remote_test::WsClient client(port, remote_test::WsOptions{std::nullopt, std::nullopt, source, ""});
        while (!paused) {
          client.send(auth(fmt::format("{:06}", guess++ % 1000000)));
          auto text = client.receive(std::chrono::seconds(10));
          if (!text)
            break;
          const std::string error = nlohmann::json::parse(*text).value("error", "");
          if (error == "Invalid PIN")
            ++judged;
          else if (error.starts_with("too many tries"))
            ++told_to_wait;
        }
      }
    });
  for (auto& guesser : guessers)
    guesser.join();
  std::vector<double> paired, unpaired;
  for (int i = 0; i < 20; ++i) {
    paired.push_back(login_ms(port, token_login));
    unpaired.push_back(login_ms(port, auth("135790"), false));
  }
  app.unlisten(listener);
  commands::remote_server::stop_server();
  std::cout << "GUESSING_WRONG_PINS_JUDGED " << judged.load() << "\n";
  std::cout << "GUESSING_TRIES_TOLD_TO_WAIT " << told_to_wait.load() << "\n";
  std::cout << "GUESSING_SECONDS_TO_PAUSE "
            << std::chrono::duration<double>(paused_at.get_future().get() - begun).count() << "\n";
  print_logins("PAUSED_PAIRED_LOGIN", paired);
  print_logins("PAUSED_UNPAIRED_TOLD", unpaired);
}

// 256 addresses send wrong PINs as fast as they are answered, on a new connection whenever the server closes one, for
// the whole measure. The owner presses Resume (a new PIN); once the guesser has paused PIN logins again, the owner
// pairs a new browser with that PIN and the desktop's Allow of the code its page shows. How soon Resume is undone,
// and the owner's time from connecting to signed in (the machine's part: the person's reading and clicking is not
// counted), 10 times.
void pairing_under_guessing(const shell::AppHandle& app) {
  const std::uint16_t port = start(app, "864200");
  std::atomic<bool> stop{false};
  std::atomic<int> pauses{0};
  auto listener = app.listen("remote-access-paused", [&](const nlohmann::json&) { ++pauses; });
  std::vector<std::thread> guessers;
  for (int address = 0; address < 256; ++address)
    guessers.emplace_back([&, address] {
      const std::string source = fmt::format("127.2.{}.{}", address / 250, address % 250 + 1);
      int guess = address * 1000;
      while (!stop) {
        remote_test::WsClient client(port, remote_test::WsOptions{std::nullopt, std::nullopt, source, ""});
        while (!stop) {
          client.send(auth(fmt::format("{:06}", guess++ % 1000000)));
          if (!client.receive(std::chrono::seconds(10)))
            break;
        }
      }
    });
  const auto wait_for_pause = [&](int count) {
    while (pauses < count)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  wait_for_pause(1);
  std::vector<double> undone, paired;
  for (int round = 0; round < 10; ++round) {
    const int before = pauses;
    const auto resumed = Clock::now();
    auto fresh = commands::remote_server::resume_remote_server(app);
    wait_for_pause(before + 1);
    undone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - resumed).count());
    const auto begun = Clock::now();
    remote_test::WsClient owner(port);
    owner.send(auth(fresh ? fresh->pin : ""));
    const std::string error = nlohmann::json::parse(owner.receive().value_or("{}")).value("error", "");
    const auto at = error.find("allow ");
    const bool allowed = at != std::string::npos &&
                         commands::remote_server::allow_remote_browser(app, error.substr(at + 6, 4)).has_value();
    const auto answer = nlohmann::json::parse(allowed ? owner.receive().value_or("{}") : "{}");
    paired.push_back(
        answer.value("success", false) ? std::chrono::duration<double, std::milli>(Clock::now() - begun).count() : -1);
  }
  stop = true;
  for (auto& guesser : guessers)
    guesser.join();
  app.unlisten(listener);
  commands::remote_server::stop_server();
  print_logins("RESUME_UNDONE_BY_GUESSER", undone);
  print_logins("OWNER_PAIRS_UNDER_GUESSING", paired);
}

// 7 addresses hold 20 idle connections each, opened again as soon as the server closes one, for `seconds`; the
// user loads the page and signs in with the PIN meanwhile.
void idle_connections(const shell::AppHandle& app, int seconds) {
  const std::uint16_t port = start(app, "246801");
  auto attacker = std::make_unique<remote_test::IdleConnections>(port, 7, std::chrono::milliseconds(10));
  std::vector<double> logins;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto begun = Clock::now();
    const bool page = remote_test::http_request(port, remote_test::http::verb::get, "/").status == 200;
    const double login = login_ms(port, auth("246801"));
    logins.push_back(page && login >= 0 ? std::chrono::duration<double, std::milli>(Clock::now() - begun).count() : -1);
  }
  const long reopened = attacker->reopened();
  attacker.reset();
  commands::remote_server::stop_server();
  std::cout << "IDLE_CONNECTIONS_REOPENED " << reopened << "\n";
  print_logins("IDLE_CONNECTIONS_PAGE_AND_LOGIN", logins);
}

// 20 connections from one address send 20,000 calls and 16,000 padded logins each before the PIN, reading nothing:
// the growth of the peak resident memory.
void unread_answers(const shell::AppHandle& app) {
  const std::uint16_t port = start(app, "357913");
  using remote_test::RawPeer;
  std::string calls;
  const std::string call = RawPeer::frame(
      nlohmann::json{{"type", "Invoke"}, {"id", "x"}, {"command", "get_chats"}, {"args", nlohmann::json::object()}}
          .dump());
  for (int i = 0; i < 20'000; ++i)
    calls += call;
  std::string logins;
  const std::string login =
      RawPeer::frame(nlohmann::json{{"type", "Auth"}, {"pin", "000000"}, {"pad", std::string(900, 'p')}}.dump());
  for (int i = 0; i < 16'000; ++i)
    logins += login;
  const long before = peak_rss_kb();
  const auto begun = Clock::now();
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i)
    peers.push_back(std::make_unique<RawPeer>(port, "127.0.1.1", 4096));
  for (auto& peer : peers)
    senders.emplace_back([&, raw = peer.get()] {
      if (raw->upgrade(port) && raw->write(calls, std::chrono::seconds(20)))
        raw->write(logins, std::chrono::seconds(3));
    });
  for (auto& sender : senders)
    sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const long grown = peak_rss_kb() - before;
  const double after = login_ms(port, auth("357913"));
  peers.clear();
  commands::remote_server::stop_server();
  std::cout << "UNREAD_PRE_PIN_SECONDS " << seconds << "\n";
  std::cout << "UNREAD_PRE_PIN_PEAK_RSS_GROWTH_MB " << grown / 1024.0 << "\n";
  std::cout << "UNREAD_PRE_PIN_THEN_LOGIN_MS " << after << "\n";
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

enum class Hostile { text_without_end, chunks_without_end, one_endless_event };

testing::ScriptedAnswer hostile_answer(Hostile kind) {
  if (kind == Hostile::one_endless_event)
    return testing::chat_wire::one_endless_event();
  return testing::chat_wire::endless(kind == Hostile::text_without_end);
}

// One run of the program on a hostile answer: its time from the start of the run to its end, and its peak memory.
void hostile_answer_run(const char* name, Hostile kind, bool unread) {
  testing::ProviderStandIn standin;
  standin.set_models({{"accounts/fireworks/models/deepseek-v4-flash", 131072}});
  standin.script(testing::Endpoint::chat_completions, hostile_answer(kind));
  test_support::TempFolder root{"bench-hostile-answer"};
  test_support::HeadlessProgram program(test_support::kMorvaneBinary, root.path(), standin.environment());
  const std::string model = "fireworks/accounts/fireworks/models/deepseek-v4-flash";
  program.ok("put_chat", {{"chat", {{"id", "bench"}, {"title", "Bench"}, {"updatedAt", 1}}}});
  program.ok("set_provider_api_key", {{"providerId", "fireworks"}, {"key", "sk-bench"}});
  const auto sent = program.ok("send_message", {{"params", {{"chatId", "bench"}, {"text", "Hi"}, {"model", model}}}});
  const std::string ai = sent.value("aiMsgId", "");
  const nlohmann::json params = {{"chat_id", "bench"},
                                 {"message_id", ai},
                                 {"user_message_id", sent.value("userMsgId", "")},
                                 {"initial_input", "Hi"},
                                 {"model", model},
                                 {"provider", "fireworks"},
                                 {"mode", "single"},
                                 {"stream", true},
                                 {"workspace_path", root.path().string()},
                                 {"tools_schema", nlohmann::json::array()}};
  if (unread)
    program.hold_output();
  const auto begun = Clock::now();
  program.send("run_agent_workflow", {{"params", params}});
  if (unread) {
    standin.wait_for_finished_streams(1, std::chrono::minutes(5));
    program.resume_output();
  }
  const auto ended = program.wait_for_text(
      [&](std::string_view line) {
        return line.find("\"agent-event\"") != std::string_view::npos && line.find(ai) != std::string_view::npos &&
               (line.find("\"type\":\"error\"") != std::string_view::npos ||
                line.find("\"type\":\"complete\"") != std::string_view::npos);
      },
      std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  std::cout << name << "_SECONDS " << seconds << (ended ? "" : " (no end)") << "\n";
  std::cout << name << "_PROVIDER_BYTES_SENT " << standin.last_stream_bytes() << "\n";
  std::cout << name << "_PROGRAM_PEAK_RSS_MB " << test_support::peak_resident_kib(program.pid()) / 1024.0 << "\n";
}

// read_file on 99 MB of NUL bytes: the time of the call and the program's peak memory.
void nul_file_read() {
  test_support::TempFolder root{"bench-nul-file"};
  {
    std::ofstream out(root.path() / "zeros.bin", std::ios::binary);
    const std::string megabyte(1'000'000, '\0');
    for (int i = 0; i < 99; ++i)
      out.write(megabyte.data(), static_cast<std::streamsize>(megabyte.size()));
  }
  test_support::HeadlessProgram program(test_support::kMorvaneBinary, root.path(), {});
  const auto begun = Clock::now();
  program.call("read_file", {{"workspacePath", root.path().string()}, {"args", {{"path", "zeros.bin"}}}},
               std::chrono::minutes(5));
  std::cout << "READ_FILE_NUL_99MB_SECONDS " << std::chrono::duration<double>(Clock::now() - begun).count() << "\n";
  std::cout << "READ_FILE_NUL_99MB_PROGRAM_PEAK_RSS_MB " << test_support::peak_resident_kib(program.pid()) / 1024.0
            << "\n";
}

} // namespace

int main(int argc, char** argv) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // "remote": only the remote-access server's figures.
  const bool remote_only = argc > 2 && std::string_view(argv[2]) == "remote";
  test_support::TempApp temp;
  if (!remote_only) {
    endless_page(temp.app);
    hostile_answer_run("TEXT_WITHOUT_END", Hostile::text_without_end, false);
    hostile_answer_run("CHUNKS_WITHOUT_END", Hostile::chunks_without_end, false);
    hostile_answer_run("ONE_EVENT_OF_1GIB", Hostile::one_endless_event, false);
    hostile_answer_run("TEXT_WITHOUT_END_UNREAD_OUTPUT", Hostile::text_without_end, true);
    nul_file_read();
  }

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
  guessing(app.handle());
  pairing_under_guessing(app.handle());
  idle_connections(app.handle(), seconds);
  unread_answers(app.handle());
  app.handle().exit(0);
  loop.join();
  return 0;
}
