#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "rows/command_entry.hpp"
#include "shell/app.hpp"
#include "json/record.hpp"

namespace morvane::commands::tool_executor {
class ToolTable;
} // namespace morvane::commands::tool_executor

namespace morvane::app {

struct Options {
  // The headless shell (JSON lines on standard input and output) instead of the desktop window.
  bool headless = false;
  // Where log lines are echoed. The headless shell speaks its protocol on standard output, so it passes stderr.
  std::FILE* console = stdout;
  // Told the name of each set-up step as it completes, in order; for tests.
  std::function<void(std::string_view step)> on_step;
};

// What the program is and the window it opens at start.
shell::AppInfo app_info();
shell::WindowConfig main_window();

// What the log line and the "disk-full" event say when a write finds the disk full.
inline constexpr const char* kDiskFullWarning =
    "The disk is full: saved chats can still be read, but nothing new is saved until space is freed.";

// The background of the main window and of the panel windows.
inline constexpr shell::Rgba kBackground{15, 23, 42, 255};

// The set-up step, run once on the main thread when the loop is ready: creates the HTTP client, registers the
// application-wide state objects, starts the logger, opens the database, starts the settings-folder watcher and
// the three start-up tasks, paints the main window and installs the menu bar. Fails when the database or the menu
// bar fails (a full disk is no failure: stored data stays readable); the settings-folder watcher only logs its
// failure.
Result<void> setup(const shell::AppHandle& app, const Options& options);

// Adds the command rows of every folder, in the order of src/CMakeLists.txt; each folder's commands.cpp holds its
// own (and the rows that need it together with a folder below it).
void add_folder_commands(std::vector<rows::CommandEntry>& table);

// Adds the tool rows of every family folder (its `add_tools`, declared in its tool_rows.hpp), in the order of
// src/CMakeLists.txt; they replace the pending rows of src/tools. `setup` names it for the process's table, which
// calls it when it is first used.
void add_folder_tools(commands::tool_executor::ToolTable& table);

// A builder with the application description, the handlers, the set-up step and the command table. The
// description is built on a thread of its own with an 8 MiB stack. `setup_failed`, when given, is set when the
// set-up step fails.
shell::Builder make_builder(const Options& options, std::shared_ptr<bool> setup_failed = nullptr);

// The desktop window's shell. Only the windowed program (morvane-window) gives one, so that the headless program
// neither links nor loads GTK and WebKit.
struct WindowShell {
  // Whether a display can be opened; may initialise the toolkit.
  std::function<bool()> display_available;
  std::function<std::shared_ptr<shell::Backend>()> make;
  // The desktop's startup notification id (X11) or activation token (Wayland) this program was started with, read
  // before the toolkit takes it from the environment; empty when there was none. A second start hands it on.
  std::string startup_id;
};

// Builds and runs the application; returns the exit code when the loop ends. A set-up failure is the fatal error
// "Failed to setup app: {}". Without `options.headless` it needs `window`.
int run(const Options& options, const WindowShell* window = nullptr);

// "disk-full": the database could not write for want of space.
struct DiskFull {
  static constexpr std::string_view event_name = "disk-full";
  std::string message;

  static constexpr std::string_view json_name = "DiskFull";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message", &DiskFull::message)};
  }
};

// "data-folder-problem": the data folder cannot be written (or read); the message says where and why.
struct DataFolderProblem {
  static constexpr std::string_view event_name = "data-folder-problem";
  std::string message;

  static constexpr std::string_view json_name = "DataFolderProblem";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message", &DataFolderProblem::message)};
  }
};

} // namespace morvane::app
