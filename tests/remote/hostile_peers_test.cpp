// The remote-access server of `morvane --headless` with its real limits against peers that do not play by the
// rules, each from addresses of its own in 127.0.0.0/8, while the rightful user signs in from 127.0.0.1.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/ws_client.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/ports.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace morvane;
using namespace morvane::remote_test;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, std::string_view name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

std::string auth(std::string_view pin) {
  return json{{"type", "Auth"}, {"pin", pin}}.dump();
}

// The next message that is not a forwarded event, parsed; an empty object when none came.
json next_answer(WsClient& client) {
  for (;;) {
    auto text = client.receive(seconds(20));
    if (!text)
      return json::object();
    json got = json::parse(*text);
    if (got.value("type", "") != "Event")
      return got;
  }
}

// Signs in from 127.0.0.1 with the PIN, waiting as long as it is told to as the login page does; the answer.
json sign_in(std::uint16_t port, const std::string& pin) {
  WsClient user(port);
  if (user.handshake_error())
    return {{"handshake", user.handshake_error().message()}};
  for (;;) {
    user.send(auth(pin));
    json answer = next_answer(user);
    const std::string error = answer.contains("error") && answer["error"].is_string() ? answer["error"] : "";
    if (!error.starts_with("too many tries, wait "))
      return answer;
    std::this_thread::sleep_for(seconds(std::stoi(error.substr(21))));
  }
}

class HostilePeers : public ::testing::Test {
protected:
  void SetUp() override { start(); }

  void start(const test_support::HeadlessProgram::Environment& environment = {}) {
    program.emplace(test_support::kMorvaneBinary, root.path(), environment);
    port = test_support::listening_port();
    pin = program->ok("start_remote_server", {{"port", port}})["pin"];
  }

  test_support::TempFolder root{"morvane-hostile"};
  std::optional<test_support::HeadlessProgram> program;
  std::uint16_t port = 0;
  std::string pin;
};

// 7 addresses hold 20 idle TCP connections each, more than the server's 128 places, and open each one again as soon
// as the server closes it. The user's browser still loads the page and signs in, every time.
TEST_F(HostilePeers, IdleConnectionsFromSevenAddressesDoNotKeepTheUserOut) {
  // The attacker's own pace: it looks for closed connections twenty times a second.
  IdleConnections attacker(port, 7, milliseconds(50));
  // Twelve connections more than the places: the server is full once as many have been closed.
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (attacker.reopened() < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(attacker.reopened(), 12);
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(http_request(port, http::verb::get, "/").status, 200u) << attempt;
    json answer = sign_in(port, pin);
    EXPECT_EQ(answer.value("success", false), true) << attempt << ": " << answer;
  }
}

// The core's growth is measured as its peak resident memory. Under AddressSanitizer freed blocks are not given back
// at once but kept in a quarantine (256 MB by default) to catch a use after free, so the peak grows by what the
// core has freed as well; the quarantine is set small for the measured program, so that the bound means the same
// in both builds: the core holds nothing for the peers but what a sanitized build keeps of freed memory.
class HostilePeersMemory : public HostilePeers {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    start(
        {{ "ASAN_OPTIONS",
           fmt::format("{}{}quarantine_size_mb={}", inherited ? inherited : "", inherited && *inherited ? ":" : "",
                       kQuarantineMb) }});
#else
    start();
#endif
  }
  static constexpr int kQuarantineMb = 8;
};

// 20 connections send calls and logins before the PIN and never read what comes back. Calls get no answer at all,
// logins one answer at a time, so the core holds nothing for them: its memory stays flat, and the user signs in.
// The peers share one address, whose few wrong PINs stay below the pause (the others are told to wait).
TEST_F(HostilePeersMemory, CallsAndLoginsSentWithoutReadingHoldNothingInTheCore) {
  ASSERT_EQ(sign_in(port, pin).value("success", false), true);
  const long before = status_kb(program->pid(), "VmRSS");
  const std::string call =
      RawPeer::frame(json{{"type", "Invoke"}, {"id", "x"}, {"command", "get_chats"}, {"args", json::object()}}.dump());
  std::string calls;
  for (int i = 0; i < 100'000; ++i)
    calls += call;
  // More answers to logins than the sockets' buffers hold: a server that went on reading would keep the rest.
  const std::string login = RawPeer::frame(auth("000000"));
  std::string logins;
  for (int i = 0; i < 200'000; ++i)
    logins += login;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 20; ++i)
    peers.push_back(std::make_unique<RawPeer>(port, "127.0.1.1", 4096));
  std::atomic<int> upgraded{0}, calls_taken{0};
  std::vector<std::thread> senders;
  for (auto& peer : peers)
    senders.emplace_back([&, raw = peer.get()] {
      if (!raw->upgrade(port))
        return;
      ++upgraded;
      calls_taken += raw->write(calls, seconds(20)) ? 1 : 0;
      raw->write(logins, seconds(3));
    });
  for (auto& sender : senders)
    sender.join();
  EXPECT_EQ(upgraded.load(), 20);
  EXPECT_EQ(calls_taken.load(), 20) << "the server stopped reading calls it does not answer";
  const long grown_mb = (status_kb(program->pid(), "VmHWM") - before) / 1024;
  EXPECT_LT(grown_mb, 64) << "the core grew by " << grown_mb << " MB";

  // Calls before the PIN are never answered: the first answer a browser gets is the one to its login.
  WsClient browser(port);
  for (int i = 0; i < 1000; ++i)
    browser.send(json{{"type", "Invoke"}, {"id", std::to_string(i)}, {"command", "get_chats"}, {"args", {}}}.dump());
  browser.send(auth(pin));
  EXPECT_EQ(next_answer(browser).value("type", ""), "AuthResult");
  EXPECT_EQ(sign_in(port, pin).value("success", false), true);
}

// A guesser from 4 addresses sends wrong PINs as fast as the server takes them. The user's PIN, paired browser or
// not, is judged at once; after 10 wrong PINs in all the desktop is told and PINs are no longer judged, while the
// paired browser still signs in; Resume draws a new PIN that signs in.
TEST_F(HostilePeers, AGuesserFromFourAddressesNeitherHoldsUpNorGetsPastTheUser) {
  WsClient phone(port);
  phone.send(auth(pin));
  const json paired = next_answer(phone);
  ASSERT_TRUE(paired.contains("token")) << paired;
  const std::string token_login = json{{"type", "AuthToken"}, {"token", paired["token"]}}.dump();

  // Each address sends wrong PINs until `judged` of them were judged, waiting as long as it is told to.
  std::atomic<int> next_guess{100000};
  const auto guess = [&](int from, int judged) {
    WsClient guesser(port, WsOptions{std::nullopt, std::nullopt, fmt::format("127.0.0.{}", from), ""});
    while (judged > 0) {
      guesser.send(auth(fmt::format("{:06}", next_guess++)));
      json answer = next_answer(guesser);
      const std::string error = answer.value("error", "");
      if (error == "Invalid PIN")
        --judged;
      else if (error.starts_with("too many tries, wait "))
        std::this_thread::sleep_for(seconds(std::stoi(error.substr(21))));
      else
        break;
    }
  };
  std::vector<std::thread> guessers;
  for (int from = 2; from <= 5; ++from)
    guessers.emplace_back(guess, from, 2);
  for (auto& guesser : guessers)
    guesser.join();

  // Eight wrong PINs so far, and the guessers' addresses all have to wait: the user's PIN is judged all the same.
  EXPECT_EQ(sign_in(port, pin).value("success", false), true);
  WsClient returning(port);
  returning.send(token_login);
  EXPECT_EQ(next_answer(returning).value("success", false), true);

  const auto first_line = program->line_count();
  guess(2, 1);
  guess(3, 1);
  auto paused = program->wait_for([](const json& line) { return line.value("event", "") == "remote-access-paused"; },
                                  seconds(30), first_line);
  ASSERT_TRUE(paused) << program->errors();
  json payload = program->lines()[*paused]["payload"];
  EXPECT_EQ(payload["wrong_pins"], 10);
  auto addresses = payload["addresses"].get<std::vector<std::string>>();
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}));
  EXPECT_TRUE(payload["message"].get<std::string>().starts_with("Remote access paused: 10 wrong PINs from 127.0.0."))
      << payload;

  // Paused: the right PIN alone does not sign in, the paired browser does.
  EXPECT_TRUE(
      sign_in(port, pin)["error"].get<std::string>().starts_with("Remote access is paused. If your PIN is right"));
  WsClient during(port);
  during.send(token_login);
  EXPECT_EQ(next_answer(during).value("success", false), true);

  const std::string fresh = program->ok("resume_remote_server", json::object())["pin"];
  EXPECT_EQ(program->ok("get_remote_server_status", json::object())["pin"], fresh);
  EXPECT_EQ(sign_in(port, fresh).value("success", false), true);
}

// A guesser from 30 addresses keeps sending wrong PINs, as fast as it is answered, on new connections when the server
// closes one, for as long as the test runs: PIN logins stay paused, and Resume's new PIN is paused again at once. The
// owner pairs a new browser by the README's remedy all the same, every time: the PIN the desktop shows, then Allow
// for the code the page shows.
TEST_F(HostilePeers, AGuesserWhoKeepsGuessingDoesNotKeepTheOwnerFromPairing) {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, signed_in{0};
  std::vector<std::thread> guessers;
  // The guessers end with the test, also when an assertion ends it early.
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (auto& thread : threads)
        if (thread.joinable())
          thread.join();
    }
  } joined{stop, guessers};
  for (int from = 10; from < 40; ++from)
    guessers.emplace_back([&, from] {
      int next = from * 1000;
      while (!stop) {
        WsClient guesser(port, WsOptions{std::nullopt, std::nullopt, fmt::format("127.0.0.{}", from), ""});
        while (!stop) {
          guesser.send(auth(fmt::format("{:06}", next++ % 1'000'000)));
          auto text = guesser.receive(seconds(10));
          if (!text)
            break;
          ++answered;
          signed_in += json::parse(*text).value("success", false) ? 1 : 0;
        }
      }
    });
  ASSERT_TRUE(program->wait_for([](const json& line) { return line.value("event", "") == "remote-access-paused"; },
                                seconds(60)))
      << program->errors();

  for (int round = 0; round < 5; ++round) {
    // Resume, as the owner would try first: the guesser pauses PIN logins again before the owner types the PIN.
    program->ok("resume_remote_server", json::object());
    json status;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    do {
      status = program->ok("get_remote_server_status", json::object());
    } while (status["paused"].is_null() && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(status["paused"].is_null()) << round;
    WsClient owner(port);
    owner.send(auth(status["pin"].get<std::string>()));
    json answer = next_answer(owner);
    const std::string error = answer.value("success", true) == false ? answer["error"].get<std::string>() : "";
    std::smatch code;
    ASSERT_TRUE(std::regex_search(error, code, std::regex("allow ([A-Z2-9]{4}) on the desktop"))) << answer;
    program->ok("allow_remote_browser", {{"code", code[1].str()}});
    answer = next_answer(owner);
    EXPECT_EQ(answer.value("success", false), true) << round << ": " << answer;
    EXPECT_TRUE(answer.contains("token")) << answer;
  }
  stop = true;
  for (auto& guesser : guessers)
    guesser.join();
  EXPECT_GT(answered.load(), 100);
  EXPECT_EQ(signed_in.load(), 0);
}

// While PIN logins are paused, 256 addresses hold one connection each and open it again as soon as the server closes
// it. The owner's browser, shown its code after the right PIN, keeps its connection for the seconds the owner takes
// to press Allow on the desktop, and signs in; a browser closed before its Allow is told gone, and no token is made
// for it.
TEST_F(HostilePeers, AStormOfAddressesDoesNotCloseTheBrowserWaitingForAllow) {
  const auto first_line = program->line_count();
  for (int from = 2; from < 12; ++from) {
    WsClient guesser(port, WsOptions{std::nullopt, std::nullopt, fmt::format("127.0.0.{}", from), ""});
    guesser.send(auth(fmt::format("{:06}", (std::stoi(pin) + from) % 1'000'000)));
    next_answer(guesser);
  }
  ASSERT_TRUE(program->wait_for([](const json& line) { return line.value("event", "") == "remote-access-paused"; },
                                seconds(30), first_line))
      << program->errors();
  const auto code_of = [](const json& answer) {
    std::smatch code;
    const std::string error = answer.value("error", "");
    return std::regex_search(error, code, std::regex("allow ([A-Z2-9]{4}) on the desktop")) ? code[1].str()
                                                                                            : std::string();
  };
  WsClient owner(port);
  owner.send(auth(pin));
  const std::string code = code_of(next_answer(owner));
  ASSERT_FALSE(code.empty());
  std::string gone;
  {
    WsClient leaving(port, WsOptions{std::nullopt, std::nullopt, "127.0.3.1", ""});
    leaving.send(auth(pin));
    gone = code_of(next_answer(leaving));
  }
  ASSERT_FALSE(gone.empty());

  IdleConnections storm(port, 256, milliseconds(50), 1);
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (storm.reopened() < 256 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(storm.reopened(), 256) << "the storm never filled the server";
  std::this_thread::sleep_for(seconds(3));

  const json refused = program->call("allow_remote_browser", {{"code", gone}});
  EXPECT_EQ(refused.value("err", ""), fmt::format("The browser under {} has gone", gone)) << refused;
  program->ok("allow_remote_browser", {{"code", code}});
  const json answer = next_answer(owner);
  EXPECT_EQ(answer.value("success", false), true) << answer;
  EXPECT_TRUE(answer.contains("token")) << answer;
}

} // namespace
