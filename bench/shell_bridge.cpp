// The window shell's command bridge and event path.
//
// BM_HeadlessRoundTrip10MB  a 10 MB JSON call through the headless shell: dispatch to a worker, the hook
//                           echoes the arguments, the answer comes back.
// BM_GtkRoundTrip10MB       the same through WebKitGTK: the page posts 10 MB over the app scheme, the core
//                           echoes it, the page parses the answer and reports back (needs a display:
//                           run under `xvfb-run -a`; skipped without one).
// BM_GtkEvents10kPerSecond  10,000 small events per second to three windows for 3 seconds, while a probe
//                           measures how long work posted to the main loop waits (worst and 99th percentile);
//                           the pages count what they receive. Argument 0 is the same probe with no events.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using namespace morvane::shell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

void BM_HeadlessRoundTrip10MB(benchmark::State& state) {
  auto shell = std::make_shared<headless::HeadlessShell>();
  std::promise<void> ready;
  App app = Builder()
                .window(WindowConfig{"main", "Morvane"})
                .restart_by_exec(false)
                .on_run_event([&](const AppHandle&, const RunEvent& event) {
                  if (event.kind == RunEventKind::ready)
                    ready.set_value();
                })
                .command_hook([](Invocation call) { return call.resolve(call.json()), true; })
                .build(shell);
  std::thread loop([&] { (void)app.run(); });
  ready.get_future().wait();
  json args{{"text", std::string(kTenMegabytes, 'm')}};
  for (auto _ : state) {
    std::promise<Answer> answer;
    (void)shell->call("main", "echo", args, [&](Answer a) { answer.set_value(std::move(a)); });
    auto value = answer.get_future().get();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMegabytes * 2));
  app.handle().exit(0);
  loop.join();
}
BENCHMARK(BM_HeadlessRoundTrip10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The desktop shell, shared by the GTK benchmarks: its loop runs on a thread of its own. -------------

constexpr std::string_view kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const bridge = window.__MORVANE__;
  const big = "m".repeat(10 * 1024 * 1024);
  let count = 0;
  await bridge.listen("tick", () => { count++; });
  await bridge.listen("report_count", () => { bridge.invoke("count", {n: count}); });
  await bridge.listen("go", async () => {
    const answer = await bridge.invoke("echo", {text: big});
    await bridge.invoke("done", {ok: answer.text.length === big.length});
  });
  await bridge.invoke("loaded", {});
})();
</script></body></html>)HTML";

const UiAsset* bench_assets(std::string_view path) {
  static const UiAsset page{"index.html", "text/html; charset=utf-8",
                            reinterpret_cast<const unsigned char*>(kPage.data()), kPage.size()};
  return path == "index.html" ? &page : nullptr;
}

class Desktop {
public:
  static Desktop* get() {
    static Desktop* desktop = [] {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display)
        return static_cast<Desktop*>(nullptr);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
      auto* made = new Desktop(); // lives until the process ends, as the GTK loop does
      return made->wait_loaded(3) ? made : nullptr;
    }();
    return desktop;
  }

  std::shared_ptr<gtk::GtkShell> shell = std::make_shared<gtk::GtkShell>(gtk::GtkOptions{bench_assets});
  AppHandle app;

  // Waits for the next report of `name` and returns its payload.
  json wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reports_.count(name) > 0; });
    json value = std::move(reports_[name]);
    reports_.erase(name);
    return value;
  }

private:
  Desktop() {
    std::promise<AppHandle> started;
    loop_ = std::thread([this, &started] {
      Builder builder;
      builder.restart_by_exec(false);
      for (const char* label : {"main", "panel-a", "panel-b"}) {
        builder.window(WindowConfig{label, label, "index.html", {800, 600}, std::nullopt});
      }
      builder.command_hook([this](Invocation call) {
        if (call.name() == "echo") {
          call.resolve(call.json());
        } else {
          report(call.name() == "count" ? "count@" + call.window() : call.name(), call.json());
          call.resolve(nullptr);
        }
        return true;
      });
      App app = builder.build(shell);
      started.set_value(app.handle());
      (void)app.run();
    });
    app = started.get_future().get();
    loop_.detach();
  }

  bool wait_loaded(int windows) {
    for (int i = 0; i < windows; ++i) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return loaded_ > i; }))
        return false;
    }
    return true;
  }

  void report(const std::string& name, json value) {
    {
      std::lock_guard lock(mutex_);
      if (name == "loaded") {
        ++loaded_;
      } else {
        reports_[name] = std::move(value);
      }
    }
    changed_.notify_all();
  }

  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> reports_;
  int loaded_ = 0;
};

void BM_GtkRoundTrip10MB(benchmark::State& state) {
  Desktop* desktop = Desktop::get();
  if (!desktop)
    return state.SkipWithError("no display: run under xvfb-run -a");
  for (auto _ : state) {
    desktop->app.emit_to("main", "go", nullptr);
    json done = desktop->wait_for("done");
    if (!done.value("ok", false))
      state.SkipWithError("the echo came back different");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMegabytes * 2));
}
BENCHMARK(BM_GtkRoundTrip10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_GtkEvents10kPerSecond(benchmark::State& state) {
  Desktop* desktop = Desktop::get();
  if (!desktop)
    return state.SkipWithError("no display: run under xvfb-run -a");
  // The argument is the event rate; 0 measures the idle loop's latency on this machine for comparison.
  const int kPerSecond = static_cast<int>(state.range(0));
  constexpr int kSeconds = 3;
  for (auto _ : state) {
    // The probe posts a stamped task to the main loop every millisecond and notes how late it ran.
    std::atomic<bool> probing{true};
    std::mutex latencies_mutex;
    std::vector<double> latencies;
    std::thread probe([&] {
      while (probing.load()) {
        auto posted = Clock::now();
        desktop->shell->post_main([&, posted] {
          double waited = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard lock(latencies_mutex);
          latencies.push_back(waited);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    // Ten events every millisecond, paced against the clock so a late tick catches up.
    auto start = Clock::now();
    int sent = 0;
    if (kPerSecond == 0)
      std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    while (sent < kPerSecond * kSeconds) {
      auto due = static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count() * kPerSecond);
      for (; sent < std::min(due, kPerSecond * kSeconds); ++sent) {
        desktop->app.emit("tick", json{{"message", "a log line of ordinary length for the interface"}, {"n", sent}});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double emit_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probing = false;
    probe.join();

    desktop->app.emit("report_count", nullptr);
    int received = 0;
    for (const char* label : {"main", "panel-a", "panel-b"}) {
      received += desktop->wait_for(std::string("count@") + label).value("n", 0);
    }

    std::sort(latencies.begin(), latencies.end());
    state.counters["emitted_per_s"] = sent / emit_seconds;
    state.counters["received_of_3_windows"] = received;
    state.counters["worst_latency_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["p99_latency_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    state.counters["probes"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(BM_GtkEvents10kPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(0)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
