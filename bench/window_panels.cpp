// Start-up of the desktop window and of a panel window, and the web processes' memory with ten panel windows open.
// The real application in real GTK windows (run under `xvfb-run -a`; not a test, no display: it says so and ends):
//   - start to the main window's first paint (its page's "interface-painted"), the anchor;
//   - opening the Trash panel window to its first paint;
//   - the web processes' memory (resident, and proportional: shared pages counted once) with the main window alone,
//     the anchor, and with ten panel windows open.
// Each figure is the median of `runs` (argument 1, default 3) starts with a private HOME and XDG folders.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "system/window_manager.hpp"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The pages' first paints, counted as they are heard.
class Paints {
public:
  void heard() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait(int count, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

double kilobytes(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::atof(line.c_str() + key.size());
  }
  return 0;
}

// Resident and proportional memory (MB) of this process's web processes.
std::pair<double, double> web_memory() {
  const int self = getpid();
  double rss = 0, pss = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0)
      continue;
    int pid = std::atoi(name.c_str());
    bool ours = false;
    for (int up = parent_of(pid), hops = 0; up > 1 && hops < 8; up = parent_of(up), ++hops) {
      if (up == self) {
        ours = true;
        break;
      }
    }
    if (!ours)
      continue;
    rss += kilobytes(entry.path() / "status", "VmRSS:");
    pss += kilobytes(entry.path() / "smaps_rollup", "Pss:");
  }
  return {rss / 1024, pss / 1024};
}

struct Figures {
  double main_paint_ms = 0;
  double panel_paint_ms = 0;
  std::pair<double, double> main_memory;
  std::pair<double, double> ten_memory;
  bool ok = false;
};

// One start with a data folder of its own (no database, no settings) under `home`.
Figures one_run(const fs::path& home, int run) {
  const fs::path data = home / ("data-" + std::to_string(run));
  fs::create_directories(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);

  Figures figures;
  Paints paints;
  const auto start = Clock::now();
  auto shell = std::make_shared<shell::gtk::GtkShell>();
  app::Options options;
  options.console = stderr;
  shell::App application = app::make_builder(options).restart_by_exec(false).build(shell);
  shell::AppHandle handle = application.handle();
  handle.listen("interface-painted", [&](const nlohmann::json&) { paints.heard(); });

  std::thread checks([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    if (!paints.wait(1))
      return;
    figures.main_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    figures.main_memory = web_memory();

    const auto opened = Clock::now();
    if (!commands::window_manager::open_panel_window(handle, "trash") || !paints.wait(2))
      return;
    figures.panel_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
    int open = 1;
    for (const auto& panel : commands::window_manager::panels()) {
      if (open == 10)
        break;
      if (panel.name == "trash")
        continue;
      if (!commands::window_manager::open_panel_window(handle, panel.name))
        return;
      ++open;
    }
    if (!paints.wait(1 + open))
      return;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    figures.ten_memory = web_memory();
    figures.ok = true;
  });
  (void)application.run();
  checks.join();
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (!shell::gtk::display_available()) {
    std::puts("no display: run under xvfb-run -a");
    return 0;
  }
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("MORVANE_CONNECTIVITY_TARGETS", "127.0.0.1:9", 1);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char folder_template[] = "/tmp/morvane-window-bench-XXXXXX";
  const fs::path home = mkdtemp(folder_template);
  for (const char* sub : {"state", "config", "cache"})
    fs::create_directories(home / sub);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  std::vector<double> main_paint, panel_paint, main_rss, main_pss, ten_rss, ten_pss;
  for (int i = 0; i < runs; ++i) {
    Figures f = one_run(home, i);
    if (!f.ok) {
      std::puts("a run did not finish: a page never painted");
      fs::remove_all(home);
      return 1;
    }
    main_paint.push_back(f.main_paint_ms);
    panel_paint.push_back(f.panel_paint_ms);
    main_rss.push_back(f.main_memory.first);
    main_pss.push_back(f.main_memory.second);
    ten_rss.push_back(f.ten_memory.first);
    ten_pss.push_back(f.ten_memory.second);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("median of %d runs (load average %.1f)\n", runs, load[0]);
  std::printf("start to the main window's first paint: %.0f ms\n", median(main_paint));
  std::printf("Trash panel window, opened to its first paint: %.0f ms\n", median(panel_paint));
  std::printf("web processes, main window alone: %.0f MB resident, %.0f MB proportional\n", median(main_rss),
              median(main_pss));
  std::printf("web processes, main window and ten panel windows: %.0f MB resident, %.0f MB proportional\n",
              median(ten_rss), median(ten_pss));
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
