#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "semantic/watcher_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/types.hpp"
#include "json/record.hpp"

namespace morvane::app {

// How long the exit path waits for the workspace executors to close. A peer that does not answer (an SSH host
// gone from the network) must not keep the application from ending: after this the closing is cancelled and the
// exit goes on, dropping what is left unclosed.
inline constexpr std::chrono::seconds kExitCleanupLimit{5};

// Any window's close request: closes every pooled workspace executor in a background task.
void on_window_close_cleanup(const shell::AppHandle& app, const shell::WindowEvent& event);

// Sent with null when the main window is asked to close.
inline constexpr std::string_view kMainWindowClosing = "main-window-closing";

// The main window's close request stops the file watchers (the settings-folder watcher too) and tells the
// interface with "main-window-closing"; a panel window that closes clears its View-menu mark.
void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event);

// Menu items whose id begins with this hand the rest of the id to the main window's page as "menu-command".
inline constexpr std::string_view kInterfaceMenuPrefix = "menu_";

// A View-menu item toggles its panel window, in a background task; an item of the interface's own (an id that
// begins with `kInterfaceMenuPrefix`) is sent to the main window's page as {"command": <the rest of the id>}.
void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

// At the exit request: stops the file watchers (the settings-folder watcher too), closes the workspace executors and
// then the MCP connections (each bounded by kExitCleanupLimit) and stops the remote-access server before the
// application ends; at the exit, the log events and the disk-full listener let go of it. A requested restart is
// carried out by the window shell after the loop.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// Aborts every indexing task and stops every workspace watcher, emptying both maps.
void stop_all_watchers(watcher::WatcherState& state);

// "menu-command": a menu item of the interface's own, for the main window's page to do.
struct MenuCommand {
  static constexpr std::string_view event_name = "menu-command";
  std::string command;

  static constexpr std::string_view json_name = "MenuCommand";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("command", &MenuCommand::command)};
  }
};

} // namespace morvane::app
