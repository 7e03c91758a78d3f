// The desktop window's side of bench/chat_open.mjs: the real application in a real GTK window (run under xvfb-run
// with the data folders the script seeded), which waits for the interface's first paint, runs the probe in the
// page and prints its figures as one line of JSON. Arguments: the probe's file, the long chat's title, the short
// chat's title, the number of answers the long one holds.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

using namespace morvane;

class Painted {
public:
  void heard() {
    {
      std::lock_guard lock(mutex_);
      painted_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return painted_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool painted_ = false;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: bench_chat_open_window <probe.js> <long chat's title> <short chat's title> <answers>\n", stderr);
    return 2;
  }
  if (!shell::gtk::display_available()) {
    std::puts("no display: run under xvfb-run -a");
    return 1;
  }
  std::ifstream file(argv[1]);
  std::stringstream probe;
  probe << "const TITLE = " << nlohmann::json(argv[2]).dump() << ", SHORT = " << nlohmann::json(argv[3]).dump()
        << ", MARKERS = " << std::atoi(argv[4]) << ";\n"
        << file.rdbuf();

  auto shell = std::make_shared<shell::gtk::GtkShell>();
  app::Options options;
  options.console = stderr;
  shell::App application = app::make_builder(options).restart_by_exec(false).build(shell);
  shell::AppHandle handle = application.handle();
  Painted painted;
  handle.listen("interface-painted", [&](const nlohmann::json&) { painted.heard(); });
  std::string figures;
  std::thread probing([&] {
    struct Exit {
      shell::AppHandle app;
      ~Exit() { app.exit(0); }
    } exit{handle};
    if (painted.wait())
      figures = shell->run_script("main", probe.str()).value_or("");
  });
  (void)application.run();
  probing.join();
  if (figures.empty()) {
    std::puts("the probe gave no answer: the page never painted, or the chat never opened");
    return 1;
  }
  std::printf("%s\n", figures.c_str());
  return 0;
}
