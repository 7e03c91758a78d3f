// Time from cancelling an idle stream to the end being seen: by the caller blocked in receive(), and by
// the server, whose connection the I/O thread closes when it removes the transfer.

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using morvane::CancellationToken;
using morvane::http::Client;
using morvane::http::Stream;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;

void serve_idle(TestServer& server) {
  server.route("/idle", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    out.wait_until_peer_closes();
  });
}

// Starts an idle stream and waits for its head, so only the idle wait is left.
Stream open_idle(Client& client, TestServer& server, const CancellationToken& token) {
  Stream stream = client.stream({.url = server.url("/idle")}, token);
  auto head = stream.receive();
  if (!std::holds_alternative<morvane::http::Head>(head))
    std::abort();
  return stream;
}

void BM_http_cancel_idle_stream_caller_sees_end(benchmark::State& state) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  TestServer server;
  serve_idle(server);
  Client client;
  for (auto _ : state) {
    CancellationToken token;
    Stream stream = open_idle(client, server, token);
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    Clock::time_point ended;
    std::thread caller([&] {
      {
        std::lock_guard lock(mutex);
        waiting = true;
      }
      changed.notify_one();
      try {
        stream.receive();
      } catch (const morvane::Cancelled&) {
        ended = Clock::now();
      }
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return waiting; });
    }
    std::this_thread::sleep_for(1ms); // let the caller block inside receive()
    auto cancelled = Clock::now();
    token.cancel();
    caller.join();
    state.SetIterationTime(std::chrono::duration<double>(ended - cancelled).count());
  }
}
BENCHMARK(BM_http_cancel_idle_stream_caller_sees_end)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_http_cancel_idle_stream_connection_closed(benchmark::State& state) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  TestServer server;
  serve_idle(server);
  Client client;
  int closed = 0;
  for (auto _ : state) {
    CancellationToken token;
    Stream stream = open_idle(client, server, token);
    auto cancelled = Clock::now();
    token.cancel();
    if (!server.wait_for_closed_connections(++closed, 10s)) {
      state.SkipWithError("the cancelled transfer kept its connection");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - cancelled).count());
  }
}
BENCHMARK(BM_http_cancel_idle_stream_connection_closed)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
