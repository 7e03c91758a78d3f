#include "app/log_events.hpp"

#include <mutex>

#include "logging/chat_aware_logger.hpp"
#include "shell/event_text.hpp"

namespace morvane::app {

namespace {

std::mutex target_mutex;
shell::AppHandle target;
std::once_flag started;

// Runs on whichever thread logs; AppHandle::emit only queues, so a line never waits for a window.
void emit_to_target(const logger::LogLine& line) {
  shell::AppHandle app;
  {
    std::lock_guard lock(target_mutex);
    app = target;
  }
  if (app)
    app.emit(line);
}

} // namespace

void start_logger(const shell::AppHandle& app, std::FILE* console) {
  {
    shell::AppHandle replaced = app; // the earlier target is released after the mutex
    std::lock_guard lock(target_mutex);
    std::swap(replaced, target);
  }
  std::call_once(started, [&] {
    logger::init(logger::InitOptions{.emit = emit_to_target, .log_folder = app.log_folder(), .console = console});
  });
}

void stop_log_events(const shell::AppHandle& app) {
  shell::AppHandle dropped; // released after the mutex
  std::lock_guard lock(target_mutex);
  if (target.core() == app.core())
    std::swap(dropped, target);
}

} // namespace morvane::app
