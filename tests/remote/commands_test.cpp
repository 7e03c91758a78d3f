// The remote-access commands through the headless program: start, restart, port in use, stop, status, the
// automatic start from the stored preferences, the LAN address and the QR code read back by a real decoder.

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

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

// Runs a shell command line; its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe)
    return std::nullopt;
  std::string output;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
    output.append(chunk, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return output;
}

bool have(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null 2>&1").has_value();
}

TEST(RemoteCommands, StartRestartPortInUseAndStop) {
  test_support::TempFolder root("morvane-remote");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const std::uint16_t port = test_support::listening_port();

  auto started = program.ok("start_remote_server", {{"port", port}});
  ASSERT_TRUE(started.is_object());
  std::string first_pin = started["pin"];
  EXPECT_TRUE(std::regex_match(first_pin, std::regex("[0-9]{6}"))) << first_pin;
  EXPECT_EQ(started["url"], "http://0.0.0.0:" + std::to_string(port));
  bool ordered = false;
  for (const auto& text : program.texts())
    ordered |= text.find(fmt::format(R"("ok":{{"port":{},"pin":"{}","url")", port, first_pin)) != std::string::npos;
  EXPECT_TRUE(ordered) << "the answer keeps the keys port, pin, url in that order";
  EXPECT_EQ(http_request(port, http::verb::get, "/").status, 200u);
  EXPECT_EQ(program.ok("get_remote_server_status", json::object()), (json{{"running", true},
                                                                          {"port", port},
                                                                          {"pin", first_pin},
                                                                          {"connected_clients", 0},
                                                                          {"paused", nullptr},
                                                                          {"waiting", json::array()}}));

  // A start while running replaces the server: the first PIN no longer opens it.
  std::string second_pin = program.ok("start_remote_server", {{"port", port}})["pin"];
  EXPECT_EQ(program.ok("get_remote_server_status", json::object())["pin"], second_pin);
  if (second_pin != first_pin) {
    WsClient client(port);
    client.send(json{{"type", "Auth"}, {"pin", first_pin}}.dump());
    EXPECT_EQ(json::parse(client.receive().value_or("null"))["success"], false);
  }

  // Another program holds the next port: the start fails with its text and nothing runs.
  const std::uint16_t taken = test_support::listening_port();
  net::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), taken));
  auto refused = program.call("start_remote_server", {{"port", taken}});
  EXPECT_EQ(refused["err"],
            fmt::format("Port {} is already in use. Stop the other service or pick a different port.", taken));
  EXPECT_EQ(program.ok("get_remote_server_status", json::object())["running"], false);

  program.ok("start_remote_server", {{"port", port}});
  EXPECT_EQ(program.call("stop_remote_server", json::object())["ok"], nullptr);
  EXPECT_EQ(program.ok("get_remote_server_status", json::object()), (json{{"running", false},
                                                                          {"port", 0},
                                                                          {"pin", ""},
                                                                          {"connected_clients", 0},
                                                                          {"paused", nullptr},
                                                                          {"waiting", json::array()}}));
  EXPECT_EQ(program.call("stop_remote_server", json::object())["ok"], nullptr);
}

TEST(RemoteCommands, StartsAtLaunchWhenThePreferencesAskForIt) {
  test_support::TempFolder root("morvane-remote");
  const std::uint16_t port = test_support::listening_port();
  {
    test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
    program.ok("set_db_key", {{"key", "remote_server_auto_start"}, {"value", true}});
    program.ok("set_db_key", {{"key", "remote_server_port"}, {"value", "+" + std::to_string(port)}});
    EXPECT_EQ(program.ok("get_remote_server_status", json::object())["running"], false);
    EXPECT_EQ(program.finish(), 0);
  }
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  auto found =
      program.wait_for([](const json& line) { return line.value("event", "") == "remote-server-auto-started"; },
                       std::chrono::seconds(20));
  ASSERT_TRUE(found) << program.errors();
  auto payload = program.lines()[*found]["payload"];
  EXPECT_EQ(payload["port"], port);
  EXPECT_EQ(program.ok("get_remote_server_status", json::object())["pin"], payload["pin"]);
  EXPECT_EQ(http_request(port, http::verb::get, "/").status, 200u);
}

TEST(RemoteCommands, TheLanAddressIsNeverLoopbackAndTheQrCodeReadsBackTheUrl) {
  test_support::TempFolder root("morvane-remote");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  std::string address = program.ok("get_lan_ip", json::object());
  EXPECT_FALSE(address.empty());
  EXPECT_FALSE(address.starts_with("127.")) << address;

  for (std::string url : {"http://127.0.0.1:7878", "http://192.168.1.20:65535/index.html?x=1"}) {
    std::string svg = program.ok("generate_qr_code", {{"url", url}});
    EXPECT_TRUE(svg.find("<svg") != std::string::npos && svg.find("#fff") != std::string::npos) << svg.substr(0, 200);
    if (!have("rsvg-convert") || !have("zbarimg"))
      GTEST_SKIP() << "rsvg-convert or zbarimg is not installed (scripts/setup installs them)";
    auto image = root.path() / "qr.svg";
    std::ofstream(image) << svg;
    auto decoded = run(fmt::format("rsvg-convert -o '{0}.png' '{0}' && zbarimg --raw -q '{0}.png'", image.string()));
    ASSERT_TRUE(decoded) << "the QR code could not be decoded";
    EXPECT_EQ(*decoded, url + "\n");
  }
  auto too_long = program.call("generate_qr_code", {{"url", std::string(5000, 'x')}});
  EXPECT_TRUE(too_long["err"].get<std::string>().starts_with("Failed to generate QR code: ")) << too_long;
}

// Lowers the program's limit on open files to `more` descriptors above those it holds now.
bool allow_descriptors(pid_t pid, long more) {
  const auto held = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                                  std::filesystem::directory_iterator{});
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
    return false;
  limit.rlim_cur = static_cast<rlim_t>(held + more);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Peers that open connections until the limit on open files is nearly reached: the server keeps descriptors in
// reserve, so the program's own files (settings, the database's journal) still open.
TEST(RemoteCommands, ConnectionsLeaveDescriptorsForTheProgramsOwnFiles) {
  test_support::TempFolder root("morvane-remote-descriptors");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const std::uint16_t port = test_support::listening_port();
  program.ok("start_remote_server", {{"port", port}});
  ASSERT_EQ(program.call("set_db_key", {{"key", "before"}, {"value", 1}}).value("ok", json("failed")), json(nullptr));
  // The program may open 100 descriptors more than it holds now; the peers bring 140 connections.
  ASSERT_TRUE(allow_descriptors(program.pid(), 100));
  net::io_context io;
  std::vector<tcp::socket> peers;
  for (int address = 2; address <= 8; ++address) {
    for (int i = 0; i < 20; ++i) {
      tcp::socket& peer = peers.emplace_back(io);
      peer.open(tcp::v4());
      peer.bind(tcp::endpoint(net::ip::make_address(fmt::format("127.0.0.{}", address)), 0));
      beast::error_code ignored;
      peer.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ignored);
    }
  }
  // Connections are accepted in order: once a later one is answered or closed, the server has seen them all. A
  // server that took every descriptor accepts no more and leaves it waiting (until its idle peers time out, 60 s).
  tcp::socket last(io);
  last.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  const timeval wait{20, 0};
  ::setsockopt(last.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1");
  beast::error_code ended;
  http::write(last, request, ended);
  char byte = 0;
  const bool waited = ::recv(last.native_handle(), &byte, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_FALSE(waited) << "no answer and no close: the server accepts no more";
  for (const auto& [key, value] : {std::pair<std::string, json>{"theme", "dark"}, {"after", 2}})
    EXPECT_EQ(program.call("set_db_key", {{"key", key}, {"value", value}}).value("ok", json("failed")), json(nullptr))
        << key;
  EXPECT_EQ(program.ok("get_db_key", {{"key", "after"}}), json(2));
}

// At the reserve of descriptors a newcomer takes the place of the oldest connection that has not signed in, as at the
// connection caps: 100 WebSockets that never send a PIN (5 addresses, 20 each) keep neither the owner's PIN logins
// nor their token logins out, and the program's own files still open.
TEST(RemoteCommands, AtTheDescriptorReserveUnsignedWebSocketsMakeRoomForTheOwner) {
  test_support::TempFolder root("morvane-remote-reserve");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(), {});
  const std::uint16_t port = test_support::listening_port();
  const std::string pin = program.ok("start_remote_server", {{"port", port}})["pin"];
  ASSERT_TRUE(allow_descriptors(program.pid(), 100));
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int address = 2; address <= 6; ++address)
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<RawPeer>(port, fmt::format("127.0.0.{}", address)));
      idle.back()->upgrade(port);
    }

  const auto answer_to = [&](const std::string& login) {
    WsClient owner(port);
    if (owner.handshake_error())
      return json{{"handshake", owner.handshake_error().message()}};
    owner.send(login);
    auto text = owner.receive(std::chrono::seconds(20));
    return text ? json::parse(*text) : json::object();
  };
  std::string token;
  for (int attempt = 0; attempt < 10; ++attempt) {
    json answer = answer_to(json{{"type", "Auth"}, {"pin", pin}}.dump());
    EXPECT_EQ(answer.value("success", false), true) << attempt << ": " << answer;
    token = answer.value("token", token);
  }
  ASSERT_FALSE(token.empty());
  for (int attempt = 0; attempt < 10; ++attempt) {
    json answer = answer_to(json{{"type", "AuthToken"}, {"token", token}}.dump());
    EXPECT_EQ(answer.value("success", false), true) << attempt << ": " << answer;
  }
  EXPECT_EQ(program.call("set_db_key", {{"key", "after"}, {"value", 2}}).value("ok", json("failed")), json(nullptr));
}

} // namespace
