// A program the logging tests start in a fresh process: the logger is set once per process, and fatal
// errors and signals end the process that has them.
//
//   logging_child facade <tag>   logs through the facade before and after init, then inits again
//   logging_child <panic case>   see kPanicCases below

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/cancellation.hpp"
#include "core/fatal.hpp"
#include "core/runtime.hpp"
#include "logging/chat_aware_logger.hpp"
#include "logging/log.hpp"
#include "logging/panic_hook.hpp"
#include "json/write.hpp"

using namespace morvane;

namespace {

// The fault the "segv" case exists for. Under the undefined-behaviour sanitizer the store would be reported and
// the process stopped before the kernel's SIGSEGV reached the panic hook, so that check is off here alone.
[[gnu::noinline, gnu::no_sanitize("null")]] void store_through_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Console lines go to stdout; events and markers to stderr, one per line.
int facade(const std::string& tag) {
  logger::info("child", "{} before init", tag);
  logger::InitOptions options; // default log folder: from XDG_STATE_HOME
  options.emit = [](const logger::LogLine& line) {
    std::fprintf(stderr, "EVENT %s %s\n", std::string(logger::LogLine::event_name).c_str(),
                 morvane::json::write_compact(line).c_str());
  };
  logger::init(std::move(options));
  logger::error("child::a", "{} error", tag);
  logger::warn("child::b", "{} warn", tag);
  logger::info("child::c", "{} info", tag);
  logger::debug("child::d", "{} debug", tag);
  logger::trace("child::e", "{} trace", tag);
  logger::log(logger::Level::Info, "child::f", "braces {} kept");
  try {
    logger::init({.emit = {}, .log_folder = std::nullopt});
    std::fprintf(stderr, "second init accepted\n");
  } catch (const FatalError& error) {
    std::fprintf(stderr, "refused: %s\n", error.message().c_str());
  }
  return 0;
}

int panic_case(const std::string& name) {
  logger::install_panic_hook();
  if (name == "fatal-main")
    return logger::run_main([]() -> int { fatal("boom"); });
  if (name == "throw-main")
    return logger::run_main([]() -> int { throw std::runtime_error("bad state"); });
  if (name == "cancel-main")
    return logger::run_main([]() -> int { throw Cancelled(); });
  if (name == "task-fatal") {
    Runtime::global().spawn([](const CancellationToken&) { fatal("task failed"); }).wait();
    std::printf("still running\n");
    return 0;
  }
  if (name == "segv") {
    store_through_null();
    return 0;
  }
  if (name == "thread-throws") {
    std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
    return 0;
  }
  std::fprintf(stderr, "unknown case %s\n", name.c_str());
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "facade") == 0)
    return facade(argv[2]);
  if (argc == 2)
    return panic_case(argv[1]);
  std::fprintf(stderr, "usage: logging_child facade <tag> | logging_child <panic case>\n");
  return 2;
}
