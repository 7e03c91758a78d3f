#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "shell/menu.hpp"
#include "shell/types.hpp"

namespace morvane::shell {

namespace detail {
class AppCore;
}

// One message for a window's interface: an event, or a message on one of its channels. The payload is
// JSON text, written once and shared by every window it goes to.
struct Delivery {
  enum class Kind { event, channel };
  Kind kind = Kind::event;
  std::string event;         // for an event
  std::uint32_t channel = 0; // for a channel message
  std::shared_ptr<const std::string> payload;
};

// What a shell implementation provides to the shared application core. The core calls the members marked
// "main thread" only on the thread that runs `run_loop`.
class Backend {
public:
  virtual ~Backend() = default;

  // Called once before anything else, on the thread that will run the loop.
  virtual Result<void> start(detail::AppCore& core) = 0;
  // Runs the loop until `quit_loop`. Main thread.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Queues work for the main thread. Any thread; never blocks.
  virtual void post_main(std::function<void()> work) = 0;

  // Main thread. `close_window` reports close_requested then destroyed through the core;
  // `destroy_window` reports destroyed only; `drop_all_windows` reports nothing (the application ends).
  virtual void create_window(const WindowConfig& config) = 0;
  virtual void close_window(const std::string& label) = 0;
  virtual void destroy_window(const std::string& label) = 0;
  virtual void drop_all_windows() = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  virtual void set_background_color(const std::string& label, Rgba color) = 0;
  virtual void set_theme(const std::string& label, WindowTheme theme) = 0;
  // Raises the window above the others and gives it the input focus, as far as the desktop allows. `startup_id`, when
  // not empty, is the desktop's startup notification id (or activation token) of the start that asked for it: with
  // it the desktop knows the request came from the user and lets the window come to the front.
  virtual void focus_window(const std::string& label, const std::string& startup_id) = 0;
  virtual void set_menu_bar(const MenuBar& bar) = 0;

  // Any thread; only queues.
  virtual void deliver(const std::string& label, Delivery delivery) = 0;

  // Any thread but the main thread may block in these.
  virtual std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) = 0;
  // A folder, nullopt when cancelled; fails where no dialog can be shown.
  virtual Result<std::optional<std::filesystem::path>> folder_dialog(const FolderDialogOptions& options) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  virtual Result<void> open(const std::string& target) = 0;
};

} // namespace morvane::shell
